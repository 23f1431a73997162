# The key compiled into the updater, checked when the build is configured:
# its SHA-256 fingerprint for the publisher to compare with the one
# tessaline-publish prints, a loud warning for the placeholder key, and no
# build at all with a key the updater could never check a package with.
#
# tessaline_check_verification_key(KEY_FILE SCRATCH_DIR) stops with an error
# for a file that is no PEM RSA public key of at least 2048 bits.

# The fingerprint of keys/publisher_public.pem, whose private half is gone.
set(TESSALINE_PLACEHOLDER_KEY_FINGERPRINT "895e51d301df78872fdf38b4ae03589495e65f42b8cccc0bbcfeccbe5a2fa4df")

function(tessaline_check_verification_key key_file scratch_dir)
  find_program(TESSALINE_OPENSSL_COMMAND openssl)
  if(NOT TESSALINE_OPENSSL_COMMAND)
    message(FATAL_ERROR "The openssl command is needed to check the verification key "
                        "(scripts/install-deps.sh installs it)")
  endif()
  file(MAKE_DIRECTORY "${scratch_dir}")
  set(der "${scratch_dir}/verification_key.der")
  execute_process(
    COMMAND "${TESSALINE_OPENSSL_COMMAND}" pkey -pubin -in "${key_file}" -outform DER -out "${der}"
    RESULT_VARIABLE result ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    string(STRIP "${error}" error)
    message(FATAL_ERROR "${key_file} holds no PEM public key the updater can read: ${error}")
  endif()
  # The SubjectPublicKeyInfo must name rsaEncryption: the updater checks
  # PKCS #1 v1.5 signatures with an RSA key and nothing else (RSA-PSS keys
  # and elliptic curves included).
  file(READ "${der}" der_hex HEX)
  string(FIND "${der_hex}" "06092a864886f70d0101010500" rsa_at)
  if(rsa_at LESS 0 OR rsa_at GREATER 16)
    message(FATAL_ERROR "${key_file} is not an RSA public key; the updater checks RSA signatures only")
  endif()
  execute_process(
    COMMAND "${TESSALINE_OPENSSL_COMMAND}" pkey -pubin -in "${key_file}" -noout -text
    OUTPUT_VARIABLE text RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT text MATCHES "Public-Key: \\(([0-9]+) bit\\)")
    message(FATAL_ERROR "${key_file}: the size of the key cannot be read")
  endif()
  set(bits "${CMAKE_MATCH_1}")
  if(bits LESS 2048)
    message(FATAL_ERROR "${key_file} is a ${bits}-bit RSA key; the updater needs at least 2048 bits")
  endif()
  file(SHA256 "${der}" fingerprint)
  message(STATUS "Verification key: ${key_file}, ${bits}-bit RSA, SHA-256 fingerprint ${fingerprint}")
  if(fingerprint STREQUAL TESSALINE_PLACEHOLDER_KEY_FINGERPRINT)
    message(WARNING
      "\n!!! THE VERIFICATION KEY IS THE PLACEHOLDER KEY !!!\n"
      "Its private half was thrown away: an updater built with it accepts no package at all. "
      "Make your own pair with 'tessaline-publish keygen' and configure with "
      "-DTESSALINE_VERIFICATION_KEY_FILE=/path/to/your/public.pem. Test and demo builds may ignore this.\n")
  endif()
endfunction()
