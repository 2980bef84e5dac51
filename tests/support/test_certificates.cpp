/*
 * Generates throwaway RSA keys and X.509 certificates with OpenSSL and writes them as PEM files
 * for tests of TLS connections. The first call of test_certificates builds a Generated, which
 * creates two authorities and three server certificates in memory, then writes the files into its
 * own temporary folder and keeps their paths. Later calls return the same paths. A failed step
 * that is checked throws, so a caller does not get a partly filled result.
 */
#include "support/test_certificates.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "support/test_env.h"

namespace car::test {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("[TestCertificates] ") + what + " failed.");
}

Key make_key() {
    Key key(EVP_RSA_gen(2048));
    check(key != nullptr, "RSA key generation");
    return key;
}

// Some values are computed rather than literal: "hash" is taken from the public key of cert and
// "keyid" from the issuer, so both must already hold those parts. X509_add_ext stores a copy,
// which is why ext is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `key` named `common_name`, signed by issuer_key (itself
// when issuer is null). `alt_names` makes a server certificate, none a CA.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, const char* alt_names,
               long serial) {
    Cert cert(X509_new());
    check(cert != nullptr, "certificate allocation");
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago, so a peer whose clock is slightly behind does not reject it, until
    // seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    // A self-signed certificate is its own signer, so its subject name has to be filled in before
    // it is copied as the issuer name.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (alt_names == nullptr) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
    }
    // Comes after the subject key identifier: a self-signed certificate takes the keyid from its
    // own extension, and "always" makes a missing one an error.
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    // Must be last, as the signature covers the fields and extensions set above. X509_sign returns
    // the signature's size, or 0 on failure.
    check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "certificate signing");
    return cert;
}

// Writes the certificates in the given order, then the key unless it is null. The key is not
// encrypted, so a server can load it without a passphrase.
void write_pem(const std::filesystem::path& path, const std::initializer_list<X509*>& certs, EVP_PKEY* key) {
    FILE* file = std::fopen(path.c_str(), "w");
    check(file != nullptr, "opening a certificate file");
    // Failures are gathered in ok so that the file is closed before check throws; after the first
    // one the remaining writes are skipped.
    bool ok = true;
    for (X509* cert : certs) ok = ok && PEM_write_X509(file, cert) == 1;
    if (key != nullptr) ok = ok && PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(file);
    check(ok, "writing a certificate file");
}

struct Generated {
    // Lives as long as the paths in certs, which point into it.
    TempDir dir;
    TestCertificates certs;

    Generated() {
        const Key ca_key = make_key();
        const Key unknown_ca_key = make_key();
        const Key server_key = make_key();
        const Cert ca = make_cert(ca_key.get(), "car test authority", nullptr, ca_key.get(), nullptr, 1);
        const Cert unknown_ca =
            make_cert(unknown_ca_key.get(), "car unknown authority", nullptr, unknown_ca_key.get(), nullptr, 2);
        const char* local_names = "DNS:localhost,IP:127.0.0.1";
        // The three server certificates share one key and differ in a single respect each: this
        // one has the right names and the known authority, the next a foreign name, the last the
        // right names but an authority absent from ca.pem.
        const Cert localhost = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), local_names, 3);
        const Cert other =
            make_cert(server_key.get(), "other.invalid", ca.get(), ca_key.get(), "DNS:other.invalid", 4);
        const Cert stranger =
            make_cert(server_key.get(), "localhost", unknown_ca.get(), unknown_ca_key.get(), local_names, 5);

        certs.ca_cert = dir / "ca.pem";
        write_pem(certs.ca_cert, {ca.get()}, nullptr);
        const auto server = [&](const char* stem, X509* cert, X509* issuer) {
            ServerCertificate result{dir / (std::string(stem) + ".chain.pem"), dir / (std::string(stem) + ".key.pem")};
            // TLS servers expect the server's own certificate first in a chain file, followed by
            // its issuer.
            write_pem(result.chain, {cert, issuer}, nullptr);
            write_pem(result.key, {}, server_key.get());
            return result;
        };
        certs.localhost = server("localhost", localhost.get(), ca.get());
        certs.other_name = server("other_name", other.get(), ca.get());
        certs.unknown_authority = server("unknown_authority", stranger.get(), unknown_ca.get());
    }
};

}  // namespace

const TestCertificates& test_certificates() {
    // Initialised once even if several threads call at the same time. If the constructor throws,
    // the next call tries again.
    static const Generated generated;
    return generated.certs;
}

}  // namespace car::test
