# Fails unless the README's C code block is exactly examples/embed.c.
file(READ "${README}" readme)
file(READ "${EXAMPLE}" example)
string(FIND "${readme}" "```c\n${example}```" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md no longer shows examples/embed.c in its C code block")
endif()
