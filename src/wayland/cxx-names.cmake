# Renames the C arguments of a generated protocol header that are C++
# keywords; run by the build after wayland-scanner, HEADER the file.
file(READ ${HEADER} text)
string(REGEX REPLACE "([ *])namespace([,)])" "\\1name_space\\2" text "${text}")
file(WRITE ${HEADER} "${text}")
