# cmake -DIN=file -DOUT=file.cc -DSYMBOL=name -P embed.cmake: writes the bytes of IN as the
# array keystore::bip39::wordlists::embedded::SYMBOL with its size.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\n#include <cstddef>\n\n"
     "namespace keystore::bip39::wordlists::embedded {\n"
     "extern const unsigned char ${SYMBOL}[] = {\n${bytes}};\n"
     "extern const size_t ${SYMBOL}_size = ${size};\n"
     "}  // namespace keystore::bip39::wordlists::embedded\n")
