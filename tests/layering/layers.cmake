# The layer list of the source tree, lowest first, and the layer a path belongs
# to.  The include test enforces the order; the README test checks the README's
# source map against the same list.
set(layers core crypto bytecode frontend compiler vm stdlib/data jit stdlib/system debug host tools)

# The layer of a path below the source tree (src/<layer>/..., tools/...), or ""
# for none.
function(layer_of path var)
  set(found "")
  if(path MATCHES "^tools/")
    set(found tools)
  elseif(path MATCHES "^src/(stdlib/[^/]+)/")
    set(found ${CMAKE_MATCH_1})
  elseif(path MATCHES "^src/([^/]+)/")
    set(found ${CMAKE_MATCH_1})
  elseif(path MATCHES "^src/[^/]+$")
    set(found host)  # the export list and the library's own top-level files
  endif()
  set(${var} "${found}" PARENT_SCOPE)
endfunction()
