#pragma once
// A test PKI built with OpenSSL: a root CA, an intermediate CA and leaf
// signing certificates shaped like real development certificates, PKCS#12
// bundles, and signed provisioning profiles.
//
//   const auto& ca = testkit::pki::TestPKI::shared();      // made once per process
//   auto leaf = ca.issueLeaf({.commonName = "Dev: Jane (ABCDE12345)"});
//   std::string p12 = testkit::pki::pkcs12(leaf, {ca.intermediate()}, "secret");
//   std::string profile = testkit::pki::makeProfile({.name = "My Profile"});  // CMS DER
//
// Every helper throws std::runtime_error when OpenSSL fails: that is a broken
// test set-up, not a condition under test.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist.h"

namespace testkit::pki {

// One certificate with its private key.
struct Credential {
    std::string certDer;  // X.509 certificate, DER
    std::string keyDer;   // private key, unencrypted PKCS#8 DER

    std::string certPem() const;
    std::string keyPem() const;  // "-----BEGIN PRIVATE KEY-----"
    std::string sha1() const;    // SHA-1 of certDer, 40 upper-case hex digits
};

enum class KeyType { Rsa2048, EcP256 };
enum class Validity { Current, Expired, NotYetValid };

struct LeafOptions {
    std::string commonName = "Apple Development: Test User (ABCDE12345)";  // any UTF-8 text
    std::string teamId = "ABCDE12345";                                     // subject OU
    std::string organization = "Test Organisation";                        // subject O
    bool codeSigningUsage = true;  // false: no extended key usage extension at all
    bool vendorExtension = true;   // critical 1.2.840.113635.100.6.1.2 (DER NULL), as real ones carry
    Validity validity = Validity::Current;
    KeyType keyType = KeyType::Rsa2048;
};

class TestPKI {
public:
    // A fresh root CA and an intermediate CA (carrying the non-critical
    // marker extension 1.2.840.113635.100.6.2.1) signed by it.
    TestPKI();
    // One PKI per process; key generation is the slow part of a test.
    static const TestPKI& shared();

    const Credential& root() const { return _root; }
    const Credential& intermediate() const { return _intermediate; }

    // A leaf issued by the intermediate, with a key of its own.
    Credential issueLeaf(const LeafOptions& options = {}) const;

private:
    Credential _root;
    Credential _intermediate;
};

// The leaf that signs profiles and is listed in them when no other is named
// (issued once per process by the shared PKI).
const Credential& defaultLeaf();

// A private key that belongs to no certificate (for mismatch tests).
std::string generateKeyDer(KeyType type = KeyType::Rsa2048);

// DER certificates to PEM ("-----BEGIN CERTIFICATE-----"), concatenated.
std::string certificatesPem(const std::vector<std::string>& certDers);

enum class Pkcs12Cipher {
    Modern,  // AES-256-CBC + PBKDF2, HMAC-SHA-256 MAC: what OpenSSL 3 writes by default
    Legacy,  // RC2-40 certificates, 3DES key, SHA-1 MAC: older exports
};
// A PKCS#12 bundle of the leaf (with its key) and further certificates. The
// friendly name is the leaf's common name. An empty password is allowed.
std::string pkcs12(const Credential& leaf, const std::vector<Credential>& chain, const std::string& password,
                   Pkcs12Cipher cipher = Pkcs12Cipher::Modern);

// CMS SignedData with the content embedded, DER: what
// `openssl cms -sign -nodetach -outform DER -binary -signer S -inkey K -certfile C` makes.
// Without a signer, the shared PKI issues (once) a leaf to sign with.
std::string cmsSign(const std::string& content, const std::optional<Credential>& signer = std::nullopt,
                    const std::vector<Credential>& extraCertificates = {});

// Everything a provisioning profile's property list holds. Missing keys are
// made by clearing the optional, or by editing the result of profileValue().
struct ProfileOptions {
    std::string name = "Test Profile";
    std::string teamName = "Test Team";
    std::string appIdName = "Test App";
    std::string teamId = "ABCDE12345";
    std::string bundleId = "com.example.app";  // application-identifier = teamId + "." + bundleId
    std::chrono::system_clock::time_point creationDate =
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) - std::chrono::hours(24);
    std::chrono::system_clock::time_point expirationDate =
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) +
        std::chrono::hours(24 * 365);
    std::string uuid = "4A1B2C3D-0000-4000-8000-0123456789AB";
    int64_t version = 1;
    int64_t timeToLive = 365;
    bool getTaskAllow = true;
    bool withEntitlements = true;
    // Capabilities as the developer portal writes them: push, the app groups
    // and the iCloud containers named here, patterns for associated domains,
    // iCloud services and key-value storage (keychain groups are always a
    // pattern).
    bool capabilities = false;
    std::vector<std::string> appGroups = {"group.com.example.shared"};
    std::vector<std::string> iCloudContainers = {"iCloud.com.example.demo"};
    std::vector<std::string> devices = {"00008030-001A2B3C4D5E6F70"};
    std::vector<std::string> developerCertificates = {};  // DER; empty: the shared PKI's default leaf
};

// The profile's property list as a value, to adjust before encoding.
platform::plist::Value profileValue(const ProfileOptions& options = {});
// The property list as XML (default) or binary bytes.
std::string profilePlist(const ProfileOptions& options = {}, bool binary = false);
// A complete signed profile (CMS DER) in one call.
std::string makeProfile(const ProfileOptions& options = {}, bool binaryContent = false);

}  // namespace testkit::pki
