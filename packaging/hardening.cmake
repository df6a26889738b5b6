# Debian's hardening for the packaged programs, added after project() by package.sh
# (CMAKE_PROJECT_INCLUDE) so that the flags the tool-chain file sets stay as they are:
# fortified C library calls, stack protector, relocations read-only and bound at start.
add_compile_options(-D_FORTIFY_SOURCE=2 -fstack-protector-strong)
add_link_options(-Wl,-z,relro -Wl,-z,now)
