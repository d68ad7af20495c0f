/*
 * Hashes a relationship group into 32 bytes by streaming its members and then its embedding stores
 * through a GroupHasher. The overload for a logged state builds borrowed StoreCells, sorts them
 * and hands over to the overload for stores, so both produce the same stream. A value that does
 * not encode or stores out of order come back as a text reason, while OpenSSL failures are thrown
 * as InternalError. The order and width of everything fed make up the format: changing either
 * changes the digest of an unchanged state.
 */
#include "engine/graph/storage/edge_embedding_digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "engine/formats/codec/value_binary.h"
#include "engine/util/error.h"

namespace tovlex::edge_embedding_digest {

namespace {

constexpr std::string_view kDigestTag = "tovlex-edge-embedding-group-v1";
constexpr std::uint64_t kMaxEncodedValue = 4294967295ULL;

struct DigestContextFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// Owns one SHA-256 context, started on construction. Feed it in stream order and call finish once,
// as the context takes no more data after that.
class GroupHasher {
 public:
  GroupHasher() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
      throw InternalError("edge_embedding_digest", "SHA-256 start failed");
  }
  void feed(const void* data, std::size_t n) {
    if (n != 0 && EVP_DigestUpdate(ctx_.get(), data, n) != 1)
      throw InternalError("edge_embedding_digest", "SHA-256 update failed");
  }
  void u8(std::uint8_t v) { feed(&v, 1); }
  void u64(std::uint64_t v) {
    std::uint8_t b[8];
    // The low byte goes first whatever the host's byte order, so 258 is fed as 2, 1 and six zero
    // bytes.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    feed(b, 8);
  }
  // The 8-byte length, then the bytes.
  void bytes(const void* data, std::size_t n) {
    // The length marks where one field ends: without it the pairs "ab", "c" and "a", "bc" would
    // feed the same bytes.
    u64(n);
    feed(data, n);
  }
  void cell(const std::optional<CellView>& slot) {
    if (!slot) {
      // One zero byte stands for an absent slot. A present but empty vector feeds 1 and a zero
      // length instead, so the two stay distinct.
      u8(0);
      return;
    }
    u8(1);
    u64(slot->vector.size());
    for (float f : slot->vector) {
      std::uint32_t bits = 0;
      // The bits are hashed, not the numeric value, so 0.0 and -0.0 give different digests
      // although they compare equal.
      std::memcpy(&bits, &f, 4);
      std::uint8_t b[4] = {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                           static_cast<std::uint8_t>(bits >> 16),
                           static_cast<std::uint8_t>(bits >> 24)};
      feed(b, 4);
    }
    // The flag byte keeps a missing stamp apart from a stamp of 0.
    if (slot->stamp) {
      u8(1);
      u64(*slot->stamp);
    } else {
      u8(0);
    }
  }
  GroupDigest finish() {
    GroupDigest out{};
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &n) != 1 || n != 32)
      throw InternalError("edge_embedding_digest", "SHA-256 finish failed");
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx_;
};

// Steps 1 to 3: the tag and the members with their properties sorted by name.
std::optional<std::string> digest_members(GroupHasher& h, std::span<const WalPropertyList> members) {
  h.feed(kDigestTag.data(), kDigestTag.size());
  h.u8(0);
  h.u64(members.size());
  for (const WalPropertyList& member : members) {
    // Pointers are sorted, so the caller's list keeps its order and no value is copied. The stable
    // sort leaves properties of equal name in list order.
    std::vector<const std::pair<std::string, Value>*> sorted;
    sorted.reserve(member.size());
    for (const auto& p : member) sorted.push_back(&p);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
    h.u64(sorted.size());
    for (const auto* p : sorted) {
      binary_codec::Bytes encoded;
      // A failure here returns with part of the stream already in the hasher, so the caller must
      // drop the hasher and not call finish.
      try {
        binary_codec::Writer w(encoded);
        binary_codec::write_value(w, p->second);
      } catch (const std::exception& e) {
        return fmt::format("cannot digest relationship property '{}': postcard-v1 encode failed: {}",
                           p->first, e.what());
      }
      if (encoded.size() > kMaxEncodedValue) {
        return fmt::format("cannot digest relationship property '{}': payload is {} bytes; limit is {}",
                           p->first, encoded.size(), kMaxEncodedValue);
      }
      h.bytes(p->first.data(), p->first.size());
      h.bytes(encoded.data(), encoded.size());
    }
  }
  return std::nullopt;
}

}  // namespace

std::variant<GroupDigest, std::string> digest_edge_embedding_group(
    std::span<const WalPropertyList> members, std::span<const StoreCells> stores) {
  // The order must be strict, so a repeated name is refused as well: "a", "b" passes, while "a",
  // "a" and "b", "a" do not. Nothing has been hashed yet at this point.
  for (std::size_t i = 1; i < stores.size(); ++i)
    if (!(stores[i - 1].name < stores[i].name))
      return std::string("borrowed relationship embedding stores are not canonical");
  GroupHasher h;
  if (std::optional<std::string> failed = digest_members(h, members)) return std::move(*failed);
  h.u64(stores.size());
  for (const StoreCells& store : stores) {
    h.bytes(store.name.data(), store.name.size());
    h.u64(store.cells.size());
    for (const std::optional<CellView>& slot : store.cells) h.cell(slot);
  }
  return h.finish();
}

std::variant<GroupDigest, std::string> digest_edge_embedding_group(
    std::span<const WalPropertyList> members, const wal::EdgeGroupEmbeddings& state) {
  std::vector<StoreCells> stores;
  stores.reserve(state.columns.size());
  for (const wal::EdgeGroupEmbeddingColumn& column : state.columns) {
    // The name and the vectors stay borrowed from the state, which is why both loops take
    // references: a copied column would leave these views dangling.
    StoreCells s{column.text_column, {}};
    s.cells.reserve(column.vectors.size());
    for (const std::optional<EmbeddingVector>& v : column.vectors) {
      if (!v) {
        s.cells.emplace_back(std::nullopt);
      } else {
        s.cells.emplace_back(CellView{v->vector, v->source_hash});
      }
    }
    stores.push_back(std::move(s));
  }
  // Gives the ascending order that the other overload checks for. Two columns of the same name
  // still fail its strict comparison.
  std::sort(stores.begin(), stores.end(),
            [](const StoreCells& a, const StoreCells& b) { return a.name < b.name; });
  return digest_edge_embedding_group(members, std::span<const StoreCells>(stores));
}

}  // namespace tovlex::edge_embedding_digest
