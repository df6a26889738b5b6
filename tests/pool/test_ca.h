// A certificate authority made for one test run, and server identities it signs (or that
// sign themselves), written as PEM files for a TLS server and for BASALT_CA_FILE.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

struct TestIdentity {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    TestIdentity() = default;
    TestIdentity(const TestIdentity&) = delete;
    TestIdentity& operator=(const TestIdentity&) = delete;
    ~TestIdentity() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

inline void test_add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// An authority (subject_alt none) or a server certificate for subject_alt ("DNS:localhost"),
// valid from an hour ago for `valid_seconds` after that (negative: already expired).
inline void make_test_identity(TestIdentity& id, const char* name, const TestIdentity* issuer,
                               const char* subject_alt, long valid_seconds = 2 * 3600) {
    id.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    id.cert = X509_new();
    X509_set_version(id.cert, 2);
    static long serial = 1000;
    ASN1_INTEGER_set(X509_get_serialNumber(id.cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(id.cert), -2 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(id.cert), valid_seconds - 3600);
    X509_set_pubkey(id.cert, id.key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(id.cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509* issuer_cert = issuer ? issuer->cert : id.cert;
    X509_set_issuer_name(id.cert, X509_get_subject_name(issuer_cert));
    if (subject_alt) {
        test_add_extension(id.cert, issuer_cert, NID_subject_alt_name, subject_alt);
    } else {
        test_add_extension(id.cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
        test_add_extension(id.cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    X509_sign(id.cert, issuer ? issuer->key : id.key, EVP_sha256());
}

inline std::string write_test_pem(const std::string& path, const X509* cert,
                                  EVP_PKEY* key = nullptr) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (cert) PEM_write_X509(f, cert);
    if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    return path;
}
