# The CA certificates compiled into the updater (TESSALINE_CA_FILE), checked
# and printed when the build is configured. Servers are verified against
# these and nothing else; a path would be read on every user's machine, where
# the build machine's file does not exist.
#
# tessaline_embed_ca_certificates(CA_FILE SCRATCH_DIR OUT_VAR) sets OUT_VAR to
# the C++ initializer of the certificates' PEM text ("" for an empty CA_FILE:
# the system's store), and stops with one line naming the file and the cause
# for a file that holds no certificate, anything but certificates (a private
# key above all: it would ship inside the updater), or a certificate that
# does not read.

# The refusal as one line whatever its length: CMake wraps an error's text
# unless it starts with a blank, and a path cut in two cannot be copied.
# Its text comes in one or two pieces, read by name: a list of the arguments
# would lose the semicolons in them. (ARGV1 unset reads the caller's.)
function(tessaline_refuse_ca_file first)
  set(second "")
  if(ARGC GREATER 1)
    set(second "${ARGV1}")
  endif()
  message(FATAL_ERROR " ${first}${second}")
endfunction()

function(tessaline_embed_ca_certificates ca_file scratch_dir out_var)
  if(ca_file STREQUAL "")
    message(STATUS "CA certificates: none compiled in (TESSALINE_CA_FILE is empty); "
                   "servers are verified against the system's certificate store")
    set(${out_var} "\"\"" PARENT_SCOPE)
    return()
  endif()
  if(IS_DIRECTORY "${ca_file}")
    tessaline_refuse_ca_file("TESSALINE_CA_FILE ${ca_file} is a folder, not a file of PEM certificates")
  endif()
  if(NOT EXISTS "${ca_file}")
    tessaline_refuse_ca_file("TESSALINE_CA_FILE not found: ${ca_file}")
  endif()
  find_program(TESSALINE_OPENSSL_COMMAND openssl)
  if(NOT TESSALINE_OPENSSL_COMMAND)
    message(FATAL_ERROR "The openssl command is needed to check TESSALINE_CA_FILE "
                        "(scripts/install-deps.sh installs it)")
  endif()
  file(MAKE_DIRECTORY "${scratch_dir}")

  file(SIZE "${ca_file}" size)
  if(size EQUAL 0)
    tessaline_refuse_ca_file("TESSALINE_CA_FILE ${ca_file} is empty: it holds no certificate")
  endif()
  file(READ "${ca_file}" text)
  # Any other block refuses the file rather than being dropped in silence:
  # a key beside the certificates means the wrong file was named.
  string(REGEX MATCHALL "-----BEGIN [^-\r\n]*-----" labels "${text}")
  set(certificate_labels 0)
  foreach(label IN LISTS labels)
    if(label MATCHES "^-----BEGIN (TRUSTED |X509 )?CERTIFICATE-----$")
      math(EXPR certificate_labels "${certificate_labels} + 1")
    elseif(label MATCHES "PRIVATE KEY")
      tessaline_refuse_ca_file("TESSALINE_CA_FILE ${ca_file} holds a private key (${label}); "
                          "it must hold CA certificates only, and no key may be compiled into the updater")
    else()
      tessaline_refuse_ca_file("TESSALINE_CA_FILE ${ca_file} holds a block that is no certificate (${label}); "
                          "it must hold PEM CA certificates only")
    endif()
  endforeach()
  if(certificate_labels EQUAL 0)
    execute_process(
      COMMAND "${TESSALINE_OPENSSL_COMMAND}" x509 -inform DER -in "${ca_file}" -noout
      RESULT_VARIABLE der_result OUTPUT_QUIET ERROR_QUIET)
    if(der_result EQUAL 0)
      tessaline_refuse_ca_file("TESSALINE_CA_FILE ${ca_file} is a DER certificate; convert it to PEM first "
                          "(openssl x509 -inform DER -in FILE -out FILE.pem)")
    endif()
    tessaline_refuse_ca_file("TESSALINE_CA_FILE ${ca_file} holds no PEM certificate (-----BEGIN CERTIFICATE-----)")
  endif()

  # Base64 holds no '-': a block whose body does has lost its end line or
  # holds something that is not PEM.
  string(REGEX MATCHALL
    "-----BEGIN (TRUSTED |X509 )?CERTIFICATE-----[^-]*-----END (TRUSTED |X509 )?CERTIFICATE-----"
    blocks "${text}")
  list(LENGTH blocks count)
  if(NOT count EQUAL certificate_labels)
    tessaline_refuse_ca_file("TESSALINE_CA_FILE ${ca_file}: a certificate block is not closed by its END line "
                        "or holds characters PEM does not use")
  endif()

  # Each certificate is read by openssl and compiled in as openssl writes it
  # back: base64 lines between the two markers, nothing that could end the
  # raw string literal it is put in, and no comment text of the file.
  set(pieces "")
  set(index 0)
  set(offset 0)
  set(line 1)
  foreach(block IN LISTS blocks)
    math(EXPR index "${index} + 1")
    # Its line in the file, for the one to look at in a long bundle.
    string(SUBSTRING "${text}" ${offset} -1 rest)
    string(FIND "${rest}" "${block}" at)
    string(SUBSTRING "${rest}" 0 ${at} gap)
    string(REGEX MATCHALL "\n" line_ends "${gap}")
    list(LENGTH line_ends lines)
    math(EXPR line "${line} + ${lines}")
    set(block_line ${line})
    string(REGEX MATCHALL "\n" line_ends "${block}")
    list(LENGTH line_ends lines)
    string(LENGTH "${block}" length)
    math(EXPR line "${line} + ${lines}")
    math(EXPR offset "${offset} + ${at} + ${length}")
    set(scratch "${scratch_dir}/ca-certificate.pem")
    file(WRITE "${scratch}" "${block}\n")
    execute_process(
      COMMAND "${TESSALINE_OPENSSL_COMMAND}" x509 -nameopt RFC2253,-esc_msb -subject -fingerprint -sha256 -enddate
      INPUT_FILE "${scratch}" OUTPUT_VARIABLE printed ERROR_QUIET RESULT_VARIABLE result)
    file(REMOVE "${scratch}")
    if(NOT result EQUAL 0)
      tessaline_refuse_ca_file("TESSALINE_CA_FILE ${ca_file}: certificate ${index} of ${count} (line ${block_line}) "
                               "cannot be read as an X.509 certificate")
    endif()
    if(NOT printed MATCHES "(^|\n)subject=([^\n]*)")
      tessaline_refuse_ca_file("TESSALINE_CA_FILE ${ca_file}: certificate ${index} of ${count}: openssl printed no subject")
    endif()
    set(subject "${CMAKE_MATCH_2}")
    if(NOT printed MATCHES "[Ff]ingerprint=([0-9A-F:]+)")
      tessaline_refuse_ca_file("TESSALINE_CA_FILE ${ca_file}: certificate ${index} of ${count}: openssl printed no fingerprint")
    endif()
    set(fingerprint "${CMAKE_MATCH_1}")
    set(until "")
    if(printed MATCHES "notAfter=([^\n]*)")
      set(until ", valid until ${CMAKE_MATCH_1}")
    endif()
    if(NOT printed MATCHES "(-----BEGIN CERTIFICATE-----\n[A-Za-z0-9+/=\n]+-----END CERTIFICATE-----\n)")
      tessaline_refuse_ca_file("TESSALINE_CA_FILE ${ca_file}: certificate ${index} of ${count}: openssl wrote no PEM back")
    endif()
    string(APPEND pieces "\n    R\"TSL_SETTING(${CMAKE_MATCH_1})TSL_SETTING\"")
    message(STATUS "CA certificate ${index} of ${count}: ${subject}, SHA-256 fingerprint ${fingerprint}${until}")
  endforeach()
  message(STATUS "CA certificates: ${count} compiled in from ${ca_file}; servers are verified against "
                 "these only, and no CA file is read at run time")
  set(${out_var} "${pieces}" PARENT_SCOPE)
endfunction()
