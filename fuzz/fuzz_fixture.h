#ifndef KVBSIGN_FUZZ_FIXTURE_H
#define KVBSIGN_FUZZ_FIXTURE_H

// What the fuzz targets and the seed writer (tests/tools/kvbsign_fixture.cpp, command "seeds")
// must agree on, so that seed documents and tokens pass the checks that guard the deep code:
// the files of the fixed package, and the fixed signer, signature value and root of the
// timestamp target. Plain C++ only: both sides include it.
//
// The root and its key exist for fuzzing alone and protect nothing: an EC P-256 CA
// "O=KVB Fuzz, CN=KVB Fuzz Root", valid from 2000-01-01 to 2099-12-31.

namespace kvfuzz {
namespace fixture {

struct PackageFile {
    const char* path;  // relative to the package root, "/" separators
    const char* bytes;
};

// The mimetype file of the fixed package (written first, listed first).
inline constexpr const char* kMimetype = "application/vnd.kvb";

// The other files of the fixed package, in manifest order. Names with a blank, an ampersand
// and a non-ASCII byte reach the percent and entity decoding of the manifest match.
inline constexpr PackageFile kPackageFiles[] = {
    {"README.txt", "A package for fuzzing.\n"},
    {"content/index.html", "<html><body>fuzz</body></html>\n"},
    {"content/read me.txt", "A name with a blank.\n"},
    {"content/a&b.txt", "An ampersand.\n"},
    {"content/caf\xc3\xa9.txt", "Two bytes in a name.\n"},
    {"empty.txt", ""},
};

// A listed symbolic link inside the package and the file it names (relative to the link).
inline constexpr const char* kSymlinkPath = "content/link.html";
inline constexpr const char* kSymlinkTarget = "index.html";
inline constexpr const char* kSymlinkBytes = "<html><body>fuzz</body></html>\n";

// The SignatureValue text of the timestamp target's document: the tokens of the seeds cover
// the message text built from it.
inline constexpr const char* kTimestampSignatureValue =
    "S1ZCIGZ1enogc2lnbmF0dXJlIHZhbHVlOiB0aGUgbWVzc2FnZSB0aGF0IHRoZSB0aW1lc3RhbXAgY292ZXJzLg==";

// The root of the timestamp target's trust store, also its document's KeyInfo signer.
inline constexpr const char* kRootPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBijCCAS+gAwIBAgIBATAKBggqhkjOPQQDAjArMREwDwYDVQQKDAhLVkIgRnV6\n"
    "ejEWMBQGA1UEAwwNS1ZCIEZ1enogUm9vdDAgFw0wMDAxMDEwMDAwMDBaGA8yMDk5\n"
    "MTIzMTIzMDAwMFowKzERMA8GA1UECgwIS1ZCIEZ1enoxFjAUBgNVBAMMDUtWQiBG\n"
    "dXp6IFJvb3QwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAAQXb91Llvs44lSXERBL\n"
    "pmsFcIIzerAbd46z1iAmhXbBU7nT/IvUyTIurkGLUcqCPgFsFaibYkspChg/MP/t\n"
    "NfN6o0IwQDAPBgNVHRMBAf8EBTADAQH/MA4GA1UdDwEB/wQEAwIBBjAdBgNVHQ4E\n"
    "FgQUgVbUXN4RPMx592bymBaRdh9H4QwwCgYIKoZIzj0EAwIDSQAwRgIhAPwdahtE\n"
    "Rdr4Dez4EdnJhfDzqTbhYY9vnB2bZyfprq53AiEA37Zo4sNXYakGVA6AVa4iD+qx\n"
    "J+jeSv5+D8VaOzdLK3U=\n"
    "-----END CERTIFICATE-----\n";

// The root's private key (PKCS#8 PEM): the seed writer issues the timestamp authority with it.
inline constexpr const char* kRootKeyPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgnhcdEG5vhpFtUkJB\n"
    "7A0eXQN0/v/W0O6kjpqqo9HwlgihRANCAAQXb91Llvs44lSXERBLpmsFcIIzerAb\n"
    "d46z1iAmhXbBU7nT/IvUyTIurkGLUcqCPgFsFaibYkspChg/MP/tNfN6\n"
    "-----END PRIVATE KEY-----\n";

// The first byte of a timestamp input: flags, the rest is the token's DER.
enum TimestampFlags : unsigned char {
    kVariant = 0x01,       // validate as the signature variant (the dump route for genTime)
    kWrapBase64 = 0x02,    // write the token's base64 in lines of 64 with CR LF
    kRootAsUserCert = 0x04 // hand the root in as a user certificate too
};

}  // namespace fixture
}  // namespace kvfuzz

#endif
