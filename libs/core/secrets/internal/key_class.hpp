// The class of key-like names and the values they withhold: an assignment or a member whose name reads as a
// key ("azure_storage_key", "b2.applicationKey") and whose value reads as generated key material, whatever
// the provider, the case and the separators.
#pragma once

#include <string_view>

namespace kiv::core::secrets::internal {

// A key-like name whose last word is "key", "secret", "token" or "password" (any case), joined to the word in
// front of it by '_', '-' or '.' or written in camel case ("storageKey"); a public key's name is not one. A
// value such a name labels is withheld when it reads as key material (is_high_entropy_value).
bool is_key_class_name(std::string_view name);
// Whether a value reads as random key material: at least 20 characters of the Base64 and URL-safe alphabets
// with both cases (and a digit, below 32 characters), each case at least a quarter of the letters, spread
// over many characters and changing character class often, as generated keys do and names, words, paths and
// hex digests do not. An identifier is judged by what follows its word prefixes ("WORK-", "req_",
// "sha256:"), so a prefixed digest, ULID or counter is none.
bool is_high_entropy_value(std::string_view value);
// Whether a key labels a value of any form (it names a secret or an environment dump), as against a key-like
// name, which labels only a string that reads as key material.
bool labels_any_value(std::string_view key);

}  // namespace kiv::core::secrets::internal
