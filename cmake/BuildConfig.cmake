# Deployment constants, compiled into one generated header. Tests inject their own values at run time.
set(NELTA_BACKEND_URL "http://127.0.0.1:54321" CACHE STRING "Backend base URL")
set(NELTA_ANON_KEY "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpc3MiOiJuZWx0YS1sb2NhbCIsInJlZiI6ImxvY2FsIiwicm9sZSI6ImFub24iLCJpYXQiOjE3MzU2ODk2MDAsImV4cCI6MjA1MTIyMjQwMH0.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8" CACHE STRING "Backend anonymous (public) key")
set(NELTA_ELEVENLABS_API "https://api.elevenlabs.io" CACHE STRING "ElevenLabs HTTP API origin")
set(NELTA_ELEVENLABS_SOCKET "wss://api.elevenlabs.io" CACHE STRING "ElevenLabs web socket origin")
# The offline models come from the local service too (its --models folder); a build for the public
# registry sets both to the registry's host and its attachment store.
set(NELTA_MODEL_REGISTRY "http://127.0.0.1:54321" CACHE STRING "Offline model registry origin")
set(NELTA_MODEL_ATTACHMENTS "http://127.0.0.1:54321/attachments" CACHE STRING "Model attachment store base address")
set(NELTA_UPDATE_ENDPOINTS "https://nelta.app/updates/latest.json;https://www.nelta.app/updates/latest.json;https://tarnwick.github.io/nelta/updates/latest.json" CACHE STRING "Updater manifest addresses, in order")
set(NELTA_UPDATE_KEY "" CACHE STRING "Updater minisign public key (Base64)")
set(NELTA_SUPPORT_EMAIL "support@nelta.app" CACHE STRING "Support address for feedback mail")
set(NELTA_SIGNIN_LANDING "http://127.0.0.1:54321/auth/landing" CACHE STRING "Browser sign-in landing page")

set(NELTA_UPDATE_ENDPOINTS_INIT "")
foreach(endpoint IN LISTS NELTA_UPDATE_ENDPOINTS)
  string(APPEND NELTA_UPDATE_ENDPOINTS_INIT "\"${endpoint}\", ")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_config_defaults.h.in
  ${CMAKE_CURRENT_BINARY_DIR}/generated/build_config_defaults.h @ONLY)
