// Adds a certificate authority (a PEM file) to this user's Root store: what an administrator's
// deployment of a company's authority does. Windows only; shared by the Windows checks.
#pragma once
#include <windows.h>
#include <wincrypt.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zemtally::windows_checks {

// An empty answer when the authority is in the store; otherwise what went wrong.
inline std::string trust_root(const std::string& pem_file) {
  std::ifstream in(pem_file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string pem = ss.str();
  if (pem.empty()) return "cannot read " + pem_file;
  DWORD der_len = 0;
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &der_len, nullptr, nullptr))
    return "not a PEM certificate";
  std::vector<BYTE> der(der_len);
  CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                       der.data(), &der_len, nullptr, nullptr);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (!store) return "cannot open the user's Root store";
  BOOL ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), der_len,
                                             CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  CertCloseStore(store, 0);
  return ok ? "" : "cannot add the certificate (error " + std::to_string(GetLastError()) + ")";
}

}  // namespace zemtally::windows_checks
