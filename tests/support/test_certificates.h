#pragma once
// Test certificates, generated when the tests run (RSA 2048, SHA-256, which
// OpenSSL 3 accepts at security level 2) into a temporary folder that lives
// as long as the test process.
//
//   ca_cert            the test certificate authority that clients trust
//   localhost          server certificate for "localhost" and 127.0.0.1, from the test authority
//   other_name         server certificate for "other.invalid" only, from the test authority
//   unknown_authority  server certificate for "localhost" and 127.0.0.1 from an authority nobody trusts
//
// test_certificates() generates them once per process and is thread-safe.

#include <filesystem>

namespace car::test {

struct ServerCertificate {
    std::filesystem::path chain;  // PEM: the server certificate, then its issuer
    std::filesystem::path key;    // PEM: the private key
};

struct TestCertificates {
    std::filesystem::path ca_cert;
    ServerCertificate localhost;
    ServerCertificate other_name;
    ServerCertificate unknown_authority;
};

const TestCertificates& test_certificates();

}  // namespace car::test
