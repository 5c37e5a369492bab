# The package tool end to end (see CMakeLists.txt): a module built by the
# tool and imported by a program the runner runs, unsigned, signed and
# trusted under --require-signed, and refused when the signer is not
# trusted; bundles; inspect; keygen; and the errors for bad input.
file(REMOVE_RECURSE "${WORK}")
# Dependency packages are kept in deps/, away from the runs' working folder:
# an import also looks for NAME.pkb there.
file(MAKE_DIRECTORY "${WORK}/home" "${WORK}/libs" "${WORK}/deps")
# Nothing of the machine's own keys or libraries may take part.
set(ENV{HOME} "${WORK}/home")
set(ENV{PELKOR_LIBS} "${WORK}/libs")
unset(ENV{PELKOR_TRUSTED_KEY})
unset(ENV{PELKOR_TRUSTED_KEYS})
set(failed "")

function(run)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status
                  WORKING_DIRECTORY "${WORK}")
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
  set(status "${status}" PARENT_SCOPE)
endfunction()

# Fails the test unless the last run ended with want and its output (out or
# err) holds every one of the texts.
function(expect label want stream)
  if(NOT "${status}" STREQUAL "${want}")
    string(APPEND failed "${label}: exit status ${status}, expected ${want}\nstdout: ${out}\nstderr: ${err}\n")
  endif()
  foreach(text IN LISTS ARGN)
    string(FIND "${${stream}}" "${text}" at)
    if(at EQUAL -1)
      string(APPEND failed "${label}: ${stream} lacks '${text}':\n${${stream}}\n")
    endif()
  endforeach()
  set(failed "${failed}" PARENT_SCOPE)
endfunction()

function(lacks label stream text)
  string(FIND "${${stream}}" "${text}" at)
  if(NOT at EQUAL -1)
    string(APPEND failed "${label}: ${stream} should not hold '${text}':\n${${stream}}\n")
  endif()
  set(failed "${failed}" PARENT_SCOPE)
endfunction()

# --- keys ---
run("${PACK}" keygen "${WORK}/signer.key")
expect("keygen" 0 out)
if(NOT out MATCHES "^[0-9a-f]+ signer\\.key\n$")
  string(APPEND failed "keygen: not a trusted-keys line: '${out}'\n")
endif()
string(REGEX MATCH "^[0-9a-f]+" signerKey "${out}")
string(LENGTH "${signerKey}" keyLength)
if(NOT keyLength EQUAL 64)
  string(APPEND failed "keygen: the key has ${keyLength} hex digits, not 64\n")
endif()
set(signerLine "${out}")
execute_process(COMMAND stat -c %a "${WORK}/signer.key" OUTPUT_VARIABLE mode OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT mode STREQUAL "600")
  string(APPEND failed "keygen: the key file has mode ${mode}, not 600\n")
endif()
file(READ "${WORK}/signer.key" keyBefore)
run("${PACK}" keygen "${WORK}/signer.key")
expect("keygen over an existing file" 1 err "already exists")
file(READ "${WORK}/signer.key" keyAfter)
if(NOT keyBefore STREQUAL keyAfter)
  string(APPEND failed "keygen changed an existing key file\n")
endif()
run("${PACK}" keygen "${WORK}/stranger.key")
expect("second keygen" 0 out)
if(out STREQUAL signerLine)
  string(APPEND failed "two keygens gave the same key\n")
endif()
file(WRITE "${WORK}/trusted_keys" "# the signer of the tests\n${signerLine}")

# --- an unsigned module, imported by a program ---
run("${PACK}" build "${SRC}/greet.pk" -o "${WORK}/libs/greet.pkb" --version 1.2.3.4)
expect("build unsigned" 0 out)
run("${RUNNER}" "${SRC}/uses_greet.pk")
expect("import unsigned" 0 out "hello from greet, world 42\n")
# The stored native-code IR is read back and accepted.
run("${RUNNER}" --jit "${SRC}/uses_greet.pk")
expect("import unsigned, native code on" 0 out "hello from greet, world 42\n")
lacks("import unsigned, native code on" err "Ignoring invalid JIT IR")
run("${RUNNER}" --require-signed "${SRC}/uses_greet.pk")
expect("unsigned under --require-signed" 253 err "Package is unsigned"
       "Sign it with a trusted key, or drop --require-signed.")
lacks("unsigned under --require-signed" out "hello from greet")
run("${PACK}" inspect "${WORK}/libs/greet.pkb")
expect("inspect unsigned" 0 out "name            greet\n" "version         1.2.3.4\n"
       "format          1.0.3.0\n" "bundle          none\n" "signature       none\n"
       "debug names" "loads           yes")

# --- signed by a trusted key ---
run("${PACK}" build "${SRC}/greet.pk" -o "${WORK}/libs/greet.pkb" --version 1.2.3.4
    --sign "${WORK}/signer.key")
expect("build signed" 0 out)
set(ENV{PELKOR_TRUSTED_KEYS} "${WORK}/trusted_keys")
run("${RUNNER}" --require-signed "${SRC}/uses_greet.pk")
expect("signed and trusted" 0 out "hello from greet, world 42\n")
run("${PACK}" inspect "${WORK}/libs/greet.pkb")
expect("inspect trusted" 0 out "signature       valid, signer trusted\n"
       "signer key      ${signerKey}\n" "trusted as      signer.key\n")

# --- the same package when its signer is not trusted ---
file(WRITE "${WORK}/other_keys" "")
set(ENV{PELKOR_TRUSTED_KEYS} "${WORK}/other_keys")
run("${RUNNER}" --require-signed "${SRC}/uses_greet.pk")
expect("signed, untrusted" 253 err "Package signed by untrusted key ${signerKey}")
lacks("signed, untrusted" out "hello from greet")
run("${RUNNER}" "${SRC}/uses_greet.pk")
expect("signed, untrusted, no option" 0 out "hello from greet, world 42\n")
run("${PACK}" inspect "${WORK}/libs/greet.pkb")
expect("inspect untrusted" 0 out "signature       valid, signer not trusted\n")
# PELKOR_TRUSTED_KEY alone trusts it too.
set(ENV{PELKOR_TRUSTED_KEY} "${signerKey} from the setting")
run("${RUNNER}" --require-signed "${SRC}/uses_greet.pk")
expect("trusted by PELKOR_TRUSTED_KEY" 0 out "hello from greet, world 42\n")
unset(ENV{PELKOR_TRUSTED_KEY})

# One changed byte after signing: invalid, whatever the option.
file(READ "${WORK}/libs/greet.pkb" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR cut "${hexLength} - 2")
string(SUBSTRING "${hex}" 0 ${cut} head)
string(SUBSTRING "${hex}" ${cut} 2 last)
if(last STREQUAL "00")
  set(last "01")
else()
  set(last "00")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${head}${last}")
execute_process(COMMAND printf "${escaped}" OUTPUT_FILE "${WORK}/tampered.pkb")
run("${PACK}" inspect "${WORK}/tampered.pkb")
expect("inspect tampered" 1 out "signature       INVALID")

# --- a bundle: the program carries the signed module ---
file(REMOVE "${WORK}/libs/greet.pkb")
run("${PACK}" build "${SRC}/greet.pk" -o "${WORK}/deps/greet.pkb" --version 1.2.0.0 --sign "${WORK}/signer.key")
expect("build the dependency" 0 out)
run("${PACK}" build "${SRC}/uses_greet.pk" -o "${WORK}/app.pkb" --name app --bundle "${WORK}/deps/greet.pkb"
    --sign "${WORK}/signer.key" --strip)
expect("build the bundle" 0 out)
file(SHA256 "${WORK}/deps/greet.pkb" depDigest)
set(ENV{PELKOR_TRUSTED_KEYS} "${WORK}/trusted_keys")
run("${PACK}" inspect "${WORK}/app.pkb")
expect("inspect bundle" 0 out "name            app\n" "(bundle)" "bundle          1 dependency\n"
       "  greet v1.2.0.0 at " "    sha256 ${depDigest}\n" "    signed by ${signerKey}\n"
       "    signer trusted (signer.key)\n" "signature       valid, signer trusted\n")
lacks("inspect stripped bundle" out "debug names")
run("${RUNNER}" --require-signed "${WORK}/app.pkb")
expect("run the bundle" 0 out "hello from greet, world 42\n")
set(ENV{PELKOR_TRUSTED_KEYS} "${WORK}/other_keys")
set(ENV{PELKOR_TRUSTED_KEY} "${signerKey}")
run("${RUNNER}" --require-signed "${WORK}/app.pkb")
expect("run the bundle, trusted by the setting" 0 out "hello from greet, world 42\n")
unset(ENV{PELKOR_TRUSTED_KEY})

# A bundle's dependency keeps its own signer: one signed by a key that is not
# trusted, or not signed at all, is not registered under --require-signed.
run("${PACK}" build "${SRC}/greet.pk" -o "${WORK}/deps/greet_stranger.pkb" --version 1.2.0.0
    --sign "${WORK}/stranger.key")
expect("build a dependency signed by the stranger" 0 out)
run("${PACK}" build "${SRC}/greet.pk" -o "${WORK}/deps/greet_unsigned.pkb" --version 1.2.0.0)
expect("build an unsigned dependency" 0 out)
set(ENV{PELKOR_TRUSTED_KEYS} "${WORK}/trusted_keys")
foreach(case "stranger|signed by untrusted key" "unsigned|was unsigned when bundled")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 kind)
  list(GET case 1 text)
  run("${PACK}" build "${SRC}/uses_greet.pk" -o "${WORK}/app_${kind}.pkb" --name app
      --bundle "${WORK}/deps/greet_${kind}.pkb" --sign "${WORK}/signer.key")
  expect("build the bundle of the ${kind} dependency" 0 out)
  run("${RUNNER}" --require-signed "${WORK}/app_${kind}.pkb")
  expect("bundle of the ${kind} dependency" 253 err "[Bundle] Dep 'greet' ${text}")
  lacks("bundle of the ${kind} dependency" out "hello from greet")
  run("${RUNNER}" "${WORK}/app_${kind}.pkb")
  expect("bundle of the ${kind} dependency, no option" 0 out "hello from greet, world 42\n")
endforeach()

# --- bad input: a clear line, a failing status, and nothing written ---
file(WRITE "${WORK}/short.pkb" "PKB2 but far too short for a header")
foreach(case
    "2|unknown option --frobnicate|build;${SRC}/greet.pk;-o;${WORK}/x.pkb;--frobnicate"
    "2|build needs -o OUT.pkb|build;${SRC}/greet.pk"
    "2|build needs a SOURCE file|build;-o;${WORK}/x.pkb"
    "2|bad version|build;${SRC}/greet.pk;-o;${WORK}/x.pkb;--version;1.2.256"
    "2|bad version|build;${SRC}/greet.pk;-o;${WORK}/x.pkb;--version;1.2-beta"
    "2|missing value after --sign|build;${SRC}/greet.pk;-o;${WORK}/x.pkb;--sign"
    "2|unknown command|frob"
    "1|cannot read ${WORK}/missing.pk|build;${WORK}/missing.pk;-o;${WORK}/x.pkb"
    "1|does not compile|build;${SRC}/broken.pk;-o;${WORK}/x.pkb"
    "1|must be 1 to 31 bytes long|build;${SRC}/greet.pk;-o;${WORK}/x.pkb;--name;abcdefghijklmnopqrstuvwxyz0123456789"
    "1|is not a key file|build;${SRC}/greet.pk;-o;${WORK}/x.pkb;--sign;${WORK}/trusted_keys"
    "1|is not a package|build;${SRC}/greet.pk;-o;${WORK}/x.pkb;--bundle;${SRC}/greet.pk"
    "1|signature does not verify|build;${SRC}/greet.pk;-o;${WORK}/x.pkb;--bundle;${WORK}/tampered.pkb"
    "1|is not a package|inspect;${SRC}/greet.pk"
    "1|cannot read|inspect;${WORK}/missing.pkb"
    "1|shorter than a header|inspect;${WORK}/short.pkb"
    "1|cannot write ${WORK}/no/such/dir/x.pkb|build;${SRC}/greet.pk;-o;${WORK}/no/such/dir/x.pkb")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 want)
  list(GET case 1 text)
  list(SUBLIST case 2 -1 args)
  run("${PACK}" ${args})
  expect("pelkor-pack ${args}" ${want} err "${text}")
  if(EXISTS "${WORK}/x.pkb")
    string(APPEND failed "pelkor-pack ${args}: wrote x.pkb\n")
    file(REMOVE "${WORK}/x.pkb")
  endif()
endforeach()
run("${PACK}" --help)
expect("--help" 0 out "usage: pelkor-pack build SOURCE -o OUT.pkb" "keygen KEYFILE" "inspect FILE.pkb")

if(failed)
  message(FATAL_ERROR "${failed}")
endif()
