// AES-256-GCM through OpenSSL's EVP interface; the key's place is bound to the blob as authenticated data.
#include "storage/secret_protection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/posix/secret_service.h"
#include "settings/settings.h"
#include "supervisor/engine_client.h"
#include "util/base64.h"

namespace halvane::storage {
namespace {

using Key = std::array<std::uint8_t, 32>;
// Layout of a blob: version, place, nonce, ciphertext, tag. It is 2 + 12 + n + 16 bytes for a
// secret of n, so a 20-byte secret gives 50 bytes. Changing any of these sizes makes stored blobs
// unreadable unless the version changes too and the old layout is still read.
constexpr std::uint8_t blob_version = 1;
constexpr std::size_t nonce_bytes = 12;
constexpr std::size_t tag_bytes = 16;
constexpr std::size_t header_bytes = 2;
constexpr auto secret_service_timeout = std::chrono::milliseconds(3000);

// This byte is written into stored blobs, so the two letters must stay as they are for existing
// secrets to open.
std::uint8_t place_byte(KeyPlace place) {
    return place == KeyPlace::secret_service ? 'S' : 'F';
}

// Drops the decoder's error text: callers here only need to know that the text is not valid
// base64.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
    auto decoded = decode_audio_b64(std::string(text));
    if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&decoded)) return std::move(*bytes);
    return std::nullopt;
}

std::optional<Key> key_from_text(std::string_view text) {
    auto bytes = from_base64(text);
    // Exactly 32 bytes are accepted; a shorter or longer value is refused rather than padded or
    // cut.
    if (!bytes || bytes->size() != Key{}.size()) return std::nullopt;
    Key key;
    std::memcpy(key.data(), bytes->data(), key.size());
    return key;
}

std::optional<Key> fresh_key() {
    Key key;
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::nullopt;
    return key;
}

std::string key_to_text(const Key& key) {
    return base64_encode(std::vector<std::uint8_t>(key.begin(), key.end()));
}

// The Secret Service's key: looked up, or made and stored when none is there. Kept once had; a lookup that
// failed or answered too late is made again at the next use, since one slow answer of the keyring would
// otherwise leave every secret of the session to the key file and every keyring-sealed one unreadable.
class ServiceKey {
public:
    std::optional<Key> get() {
        // The lock is held while the Secret Service is asked, so threads that arrive together wait
        // for one lookup and share its key instead of each making one.
        std::lock_guard guard(lock_);
        if (!key_) key_ = resolve();
        return key_;
    }

private:
    static std::optional<Key> resolve() {
        auto found = platform::lookup_storage_key(secret_service_timeout);
        // A stored value that is not a key gives nothing and is left in place, not replaced by a
        // new one.
        if (found.state == platform::SecretLookup::found) return key_from_text(found.value);
        // Unavailable is not the same as absent. Making a key here could put a new one in place of
        // a key that exists but could not be read just now.
        if (found.state == platform::SecretLookup::unavailable) return std::nullopt;
        std::optional<Key> key = fresh_key();
        // A key that could not be stored is not used, because a secret sealed with it could not be
        // opened after the program ends.
        if (!key || !platform::store_storage_key(key_to_text(*key), secret_service_timeout)) return std::nullopt;
        return key;
    }

    std::mutex lock_;
    std::optional<Key> key_;
};

// One instance for the whole process, made at first use; the language guarantees that threads
// racing here construct it once.
ServiceKey& service_key() {
    static ServiceKey key;
    return key;
}

std::optional<Key> read_key_file() {
    // O_NOFOLLOW makes the open fail when the file itself is a symbolic link.
    int fd = ::open(key_file_path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // A key of 32 bytes is 44 characters of padded base64, plus the newline that file_key writes,
    // so one read into this buffer takes in the whole file.
    char text[128];
    ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    std::string_view content(text, static_cast<std::size_t>(n));
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);
    return key_from_text(content);
}

// The key file's key, made on first use. Two threads or processes that make it at once agree through
// O_EXCL: the loser reads the winner's file.
std::variant<Key, std::string> file_key() {
    static std::mutex lock;
    std::lock_guard guard(lock);
    // Read under the lock, so a second thread of this process finds the file that the first has
    // just finished.
    if (auto key = read_key_file()) return *key;
    const std::filesystem::path path = key_file_path();
    const std::filesystem::path folder = path.parent_path();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return folder.string() + ": " + error.message();
    // Leaves the folder to its owner alone, also when it existed before with wider permissions.
    if (::chmod(folder.c_str(), 0700) != 0) return folder.string() + ": " + std::strerror(errno);
    std::optional<Key> key = fresh_key();
    if (!key) return "no random bytes for a key";
    // O_EXCL lets the call succeed only when no file is there, so an existing key is never
    // overwritten, which would lose every secret sealed with it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) {
            if (auto theirs = read_key_file()) return *theirs;
        }
        return path.string() + ": " + std::strerror(errno);
    }
    std::string text = key_to_text(*key) + "\n";
    // A short write counts as a failure, and fsync comes before the key is handed out, so that no
    // secret is sealed with a key that has not been flushed to disk.
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    // Saved at once, because close and unlink may overwrite errno before the message is built.
    int saved_errno = errno;
    ::close(fd);
    if (!written) {
        ::unlink(path.c_str());
        return path.string() + ": " + std::strerror(saved_errno);
    }
    return *key;
}

// Frees the OpenSSL context on every return path. The pointer is null when the allocation failed,
// so users test it before the first call.
struct CipherContext {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx{EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free};
};

// Fills one buffer in place, from header to tag. Any failing OpenSSL call yields nothing, never a
// partly filled blob.
std::optional<std::vector<std::uint8_t>> seal(const Key& key, KeyPlace place, std::string_view plain) {
    std::vector<std::uint8_t> out(header_bytes + nonce_bytes + plain.size() + tag_bytes);
    out[0] = blob_version;
    out[1] = place_byte(place);
    std::uint8_t* nonce = out.data() + header_bytes;
    std::uint8_t* cipher = nonce + nonce_bytes;
    // A new random nonce for each call: GCM loses its protection when one key is used twice with
    // the same nonce.
    if (RAND_bytes(nonce, static_cast<int>(nonce_bytes)) != 1) return std::nullopt;
    CipherContext c;
    int n = 0;
    // The update without an output buffer feeds the two header bytes in as authenticated data:
    // they stay readable but are covered by the tag, so changing 'S' to 'F' makes unsealing fail.
    // The tag can be fetched only after the final call.
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
        EVP_EncryptUpdate(c.ctx.get(), nullptr, &n, out.data(), static_cast<int>(header_bytes)) != 1 ||
        EVP_EncryptUpdate(c.ctx.get(), cipher, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(c.ctx.get(), cipher + n, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_bytes), cipher + plain.size()) !=
            1) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> unseal(const Key& key, const std::vector<std::uint8_t>& blob) {
    // Relies on parse_blob having checked the minimum of 30 bytes; a shorter blob would make this
    // unsigned subtraction wrap round. Exactly 30 bytes is an empty secret.
    const std::size_t plain_size = blob.size() - header_bytes - nonce_bytes - tag_bytes;
    const std::uint8_t* nonce = blob.data() + header_bytes;
    const std::uint8_t* cipher = nonce + nonce_bytes;
    // Copied because the OpenSSL call takes a pointer to non-const data, while the blob is const.
    std::vector<std::uint8_t> tag(cipher + plain_size, cipher + plain_size + tag_bytes);
    std::string plain(plain_size, '\0');
    CipherContext c;
    int n = 0;
    // Mirrors seal(): the same header bytes go in first, then the ciphertext. The tag must be set
    // before the final call, which compares it; until that succeeds the decrypted bytes are
    // unverified and are not returned.
    if (!c.ctx || EVP_DecryptInit_ex(c.ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
        EVP_DecryptUpdate(c.ctx.get(), nullptr, &n, blob.data(), static_cast<int>(header_bytes)) != 1 ||
        EVP_DecryptUpdate(c.ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n, cipher,
                          static_cast<int>(plain_size)) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_bytes), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(c.ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &n) != 1) {
        return std::nullopt;  // a wrong key or an altered blob fails the tag check
    }
    return plain;
}

std::optional<std::vector<std::uint8_t>> parse_blob(std::string_view text) {
    auto blob = from_base64(text);
    // The size test comes first, so the header bytes read here and below are known to exist.
    if (!blob || blob->size() < header_bytes + nonce_bytes + tag_bytes || (*blob)[0] != blob_version) {
        return std::nullopt;
    }
    if ((*blob)[1] != place_byte(KeyPlace::secret_service) && (*blob)[1] != place_byte(KeyPlace::key_file)) {
        return std::nullopt;
    }
    return blob;
}

}  // namespace

std::string_view key_place_name(KeyPlace place) {
    return place == KeyPlace::secret_service ? "secret-service" : "key-file";
}

std::filesystem::path key_file_path() {
    return app_data_dir() / "keys" / "storage.key";
}

// Prefers the Secret Service's key and turns to the key file when that gives none. The place goes
// into the blob, so open_secret later asks for the same key, even if the other has become
// available since.
std::variant<SealedSecret, std::string> seal_secret(std::string_view secret) {
    KeyPlace place = KeyPlace::secret_service;
    std::optional<Key> key = service_key().get();
    if (!key) {
        place = KeyPlace::key_file;
        auto from_file = file_key();
        if (auto* error = std::get_if<std::string>(&from_file)) return "no key to protect the secret: " + *error;
        key = std::get<Key>(from_file);
    }
    auto blob = seal(*key, place, secret);
    if (!blob) return std::string("the secret could not be sealed");
    return SealedSecret{base64_encode(*blob), place};
}

std::optional<std::string> open_secret(std::string_view text) {
    auto blob = parse_blob(text);
    if (!blob) return std::nullopt;
    std::optional<Key> key;
    if ((*blob)[1] == place_byte(KeyPlace::secret_service)) {
        key = service_key().get();
    } else {
        // Uses read_key_file and not file_key: opening must not create a key, as a new one could
        // not open an existing blob.
        key = read_key_file();
    }
    if (!key) return std::nullopt;
    return unseal(*key, *blob);
}

// Looks only at the header and needs no key, so an answer does not mean that the secret can be
// opened.
std::optional<KeyPlace> sealed_with(std::string_view text) {
    auto blob = parse_blob(text);
    if (!blob) return std::nullopt;
    return (*blob)[1] == place_byte(KeyPlace::secret_service) ? KeyPlace::secret_service : KeyPlace::key_file;
}

}  // namespace halvane::storage
