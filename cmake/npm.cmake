# Installs the npm packages pinned by package-lock.json into the build tree
# (${ZELNO_NODE_MODULES}). `npm ci` runs only when package.json or the lock
# file changes: a stamp file records the last run. Targets that use the
# packages depend on the target `npm_modules`.

find_program(NODE_PROGRAM node REQUIRED)
find_program(NPM_PROGRAM npm REQUIRED)

set(ZELNO_NPM_DIR ${CMAKE_BINARY_DIR}/npm)
set(ZELNO_NODE_MODULES ${ZELNO_NPM_DIR}/node_modules CACHE INTERNAL "npm packages of the build")
file(MAKE_DIRECTORY ${ZELNO_NPM_DIR})

# Package files the build reads (relative to node_modules), named so that the
# build tool knows which step makes them.
set(ZELNO_NPM_FILES
  spark-md5/spark-md5.min.js
  @xterm/xterm/lib/xterm.js
  @xterm/xterm/css/xterm.css
  @xterm/addon-fit/lib/addon-fit.js
  @xterm/addon-webgl/lib/addon-webgl.js
  @xterm/addon-clipboard/lib/addon-clipboard.js
  asciinema-player/dist/bundle/asciinema-player.min.js
  asciinema-player/dist/bundle/asciinema-player.css
)
list(TRANSFORM ZELNO_NPM_FILES PREPEND ${ZELNO_NODE_MODULES}/ OUTPUT_VARIABLE _zelno_npm_outputs)

add_custom_command(
  OUTPUT ${ZELNO_NPM_DIR}/ci.stamp
  BYPRODUCTS ${_zelno_npm_outputs}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different
          ${PROJECT_SOURCE_DIR}/package.json ${PROJECT_SOURCE_DIR}/package-lock.json ${ZELNO_NPM_DIR}
  COMMAND ${NPM_PROGRAM} ci --ignore-scripts --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${ZELNO_NPM_DIR}/ci.stamp
  DEPENDS ${PROJECT_SOURCE_DIR}/package.json ${PROJECT_SOURCE_DIR}/package-lock.json
  WORKING_DIRECTORY ${ZELNO_NPM_DIR}
  COMMENT "Installing npm packages (npm ci)"
  VERBATIM)
add_custom_target(npm_modules DEPENDS ${ZELNO_NPM_DIR}/ci.stamp)
