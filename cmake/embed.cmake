# Writes a C++ source holding a file's bytes as a NUL-terminated char array, so that a page
# or a script can be edited as the file it is and still ship inside the executable:
#   cmake -DINPUT=page.html -DOUTPUT=page.cpp -DSYMBOL=kPage -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
set(body "")
# Sixteen bytes a line, so that the generated file stays readable in a compiler's message.
set(line_digits 32)
set(at 0)
while(at LESS digits)
  string(SUBSTRING "${hex}" ${at} ${line_digits} chunk)
  string(REGEX REPLACE "(..)" "0x\\1," chunk "${chunk}")
  string(APPEND body "    ${chunk}\n")
  math(EXPR at "${at} + ${line_digits}")
endwhile()
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
     "// Generated at build time from ${name}: edit that file, not this one.\n"
     "extern const char ${SYMBOL}[];\n"
     "const char ${SYMBOL}[] = {\n${body}    0};\n")
# Rewritten only when the bytes differ, so that an unchanged page rebuilds nothing.
configure_file("${OUTPUT}.tmp" "${OUTPUT}" COPYONLY)
file(REMOVE "${OUTPUT}.tmp")
