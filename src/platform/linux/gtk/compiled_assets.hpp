#pragma once
// The page's files as the build compiles them in: Brotli streams keyed by absolute paths, found by
// a perfect hash that the generator chose for the page's keys.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/page_assets.hpp"

namespace pv::assets {

struct Entry {
  std::string_view key;
  const std::uint8_t* data;
  std::size_t size;
};

// Defined by the generated file.
const Entry* find(std::string_view key);

// The generated table behind the AssetTable interface; decodes on every call.
const AssetTable& compiled_table();

// FNV-1a with a seed and a final mix (so the low bits depend on every bit of the key), the hash
// the generator searches a seed for.
constexpr std::uint32_t hash(std::string_view key, std::uint32_t seed) {
  std::uint32_t h = 2166136261u ^ seed;
  for (char c : key) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 16777619u;
  }
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

}  // namespace pv::assets
