# Copies the translation engine that the bar's offline translator runs into views/bergamot: the
# translator wrapper the page imports, the engine's compiled module with its loader, and the
# worker script, with our fetch for the WebAssembly file (scripts/bergamot-worker-fetch.js) put
# in front of it. The worker loads the other two files from its own folder.
# Run with -DSOURCE=<node_modules/@browsermt/bergamot-translator> -DDEST=<views/bergamot>
#          -DSHIM=<scripts/bergamot-worker-fetch.js>.
foreach(file translator.js worker/translator-worker.js worker/bergamot-translator-worker.js
             worker/bergamot-translator-worker.wasm)
  if(NOT EXISTS "${SOURCE}/${file}")
    message(FATAL_ERROR "The translation engine is not installed (${SOURCE}/${file}); run scripts/setup.")
  endif()
endforeach()
file(REMOVE_RECURSE "${DEST}")
file(COPY "${SOURCE}/translator.js" "${SOURCE}/package.json" DESTINATION "${DEST}")
file(COPY "${SOURCE}/worker/bergamot-translator-worker.js" "${SOURCE}/worker/bergamot-translator-worker.wasm"
     DESTINATION "${DEST}")
file(READ "${SHIM}" shim)
file(READ "${SOURCE}/worker/translator-worker.js" worker)
file(WRITE "${DEST}/translator-worker.js" "${shim}\n")
file(APPEND "${DEST}/translator-worker.js" "${worker}")
