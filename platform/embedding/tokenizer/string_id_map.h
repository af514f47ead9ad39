// A read-mostly map from token text to id: open addressing over one pool of key bytes, so a
// lookup by string_view allocates nothing. Vocabularies hold up to a few hundred thousand keys.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::embedding {

class StringIdMap {
public:
    // Makes room for count keys without growing.
    void reserve(size_t count, size_t key_bytes) {
        size_t slots = 64;
        while (count * 4 > slots * 3)
            slots *= 2;
        if (slots > m_slots.size())
            rehash(slots);
        m_pool.reserve(key_bytes);
    }

    // Sets the id of a key, replacing an earlier one.
    void assign(std::string_view key, int64_t id) {
        if ((m_count + 1) * 4 > m_slots.size() * 3)
            grow();
        Slot& slot = m_slots[probe(key, hash(key))];
        if (slot.id < 0) {
            slot.offset = static_cast<uint32_t>(m_pool.size());
            slot.length = static_cast<uint32_t>(key.size());
            slot.hash = hash(key);
            m_pool.append(key);
            ++m_count;
        }
        slot.id = id;
    }

    std::optional<int64_t> find(std::string_view key) const {
        if (m_slots.empty())
            return std::nullopt;
        const Slot& slot = m_slots[probe(key, hash(key))];
        if (slot.id < 0)
            return std::nullopt;
        return slot.id;
    }

    size_t size() const { return m_count; }

private:
    struct Slot {
        uint64_t hash = 0;
        uint32_t offset = 0;
        uint32_t length = 0;
        int64_t id = -1;
    };

    static uint64_t hash(std::string_view key) {
        uint64_t h = 0x9E3779B97F4A7C15ull ^ key.size();
        size_t i = 0;
        for (; i + 8 <= key.size(); i += 8) {
            uint64_t chunk;
            std::memcpy(&chunk, key.data() + i, 8);
            h = (h ^ chunk) * 0xFF51AFD7ED558CCDull;
            h ^= h >> 32;
        }
        uint64_t tail = 0;
        if (i < key.size())
            std::memcpy(&tail, key.data() + i, key.size() - i);
        h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
        h ^= h >> 29;
        return h;
    }

    // The slot that holds the key, or the empty slot where it would go.
    size_t probe(std::string_view key, uint64_t h) const {
        size_t mask = m_slots.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            const Slot& slot = m_slots[i];
            if (slot.id < 0)
                return i;
            if (slot.hash == h && slot.length == key.size() &&
                std::memcmp(m_pool.data() + slot.offset, key.data(), key.size()) == 0)
                return i;
        }
    }

    void grow() { rehash(m_slots.empty() ? 64 : m_slots.size() * 2); }

    void rehash(size_t slots) {
        std::vector<Slot> old = std::move(m_slots);
        m_slots.assign(slots, Slot{});
        for (const Slot& slot : old) {
            if (slot.id < 0)
                continue;
            size_t mask = m_slots.size() - 1;
            size_t i = slot.hash & mask;
            while (m_slots[i].id >= 0)
                i = (i + 1) & mask;
            m_slots[i] = slot;
        }
    }

    std::vector<Slot> m_slots;
    std::string m_pool;
    size_t m_count = 0;
};

} // namespace platform::embedding
