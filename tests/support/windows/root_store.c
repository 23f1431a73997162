/* Adds a PEM certificate to, or removes it from, the machine's root store of
   the Wine prefix it runs in (the store libcurl's native CA option reads), as
   an administrator would with the certificate manager.

     root_store add|remove CERT.pem
   Exit code 0 when done; a line on stderr and 1 otherwise. */
#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>
#include <wchar.h>
#include <string.h>

static int Fail(const char* what) {
  fprintf(stderr, "root_store: %s failed (error %lu)\n", what, (unsigned long)GetLastError());
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 3 || (strcmp(argv[1], "add") != 0 && strcmp(argv[1], "remove") != 0)) {
    fprintf(stderr, "usage: root_store add|remove CERT.pem\n");
    return 2;
  }
  FILE* file = fopen(argv[2], "rb");
  if (!file) return Fail("opening the certificate");
  static char pem[65536];
  const size_t length = fread(pem, 1, sizeof pem - 1, file);
  fclose(file);
  static BYTE der[65536];
  DWORD derLength = sizeof der;
  if (!CryptStringToBinaryA(pem, (DWORD)length, CRYPT_STRING_BASE64HEADER, der, &derLength, NULL, NULL))
    return Fail("decoding the PEM text");
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (!store) return Fail("opening the root store");
  int result = 0;
  if (strcmp(argv[1], "add") == 0) {
    if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, derLength, CERT_STORE_ADD_REPLACE_EXISTING,
                                          NULL))
      result = Fail("adding the certificate");
  } else {
    PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, der, derLength);
    if (!wanted) {
      result = Fail("reading the certificate");
    } else {
      /* Found by its SHA-1 hash, the name the registry store files it under. */
      BYTE hash[20];
      DWORD hashLength = sizeof hash;
      CRYPT_HASH_BLOB blob = {sizeof hash, hash};
      if (!CertGetCertificateContextProperty(wanted, CERT_SHA1_HASH_PROP_ID, hash, &hashLength)) {
        result = Fail("hashing the certificate");
      } else {
        PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, NULL);
        if (!found) {
          fprintf(stderr, "root_store: the certificate is not in the root store\n");
          result = 1;
        } else if (!CertDeleteCertificateFromStore(found)) {
          result = Fail("removing the certificate");
        } else {
          /* Wine's root store reports the removal but keeps the copy it
             filed in the registry, under the certificate's SHA-1 hash (where
             Windows files it too); that copy goes as well. */
          wchar_t key[128] = L"Software\\Microsoft\\SystemCertificates\\ROOT\\Certificates\\";
          wchar_t* end = key + wcslen(key);
          for (DWORD i = 0; i < hashLength; ++i, end += 2) swprintf(end, 3, L"%02X", hash[i]);
          const LONG deleted = RegDeleteKeyW(HKEY_LOCAL_MACHINE, key);
          if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND) {
            SetLastError((DWORD)deleted);
            result = Fail("removing the certificate's registry copy");
          }
        }
      }
      CertFreeCertificateContext(wanted);
    }
  }
  CertCloseStore(store, 0);
  return result;
}
