# Writes a release object's source: the template with the version, the service port and the Base64
# line of a minisign public key file.
file(STRINGS ${PUBLIC_KEY} _lines)
list(GET _lines 1 KEY_LINE)
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
