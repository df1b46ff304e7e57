/*
 * Keeps one pooled string handle per form ID and, in a named store, an index from case-blind name
 * to form ID. The index keys borrow their text from the pool entries whose references the handles
 * hold, so both maps live and die together. Handles carry no pool pointer: they go back through
 * the one shared `pool`, which has to stay valid until the last store is freed.
 */
#include "LeanMap.h"
#include "PooledHandle.h"

#include <cstring>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "Fixes/EditorIDCache.h"

namespace
{
	// The game's string functions, as the last store made was given them.
	const VhLeanPool* pool = nullptr;

	struct GamePool
	{
		static void release(void* handle) { pool->release(handle); }
	};
	using Handle = vh::bench::PooledHandle<GamePool>;
	// `make` fills a handle in place through its address, so the size has to match the game's.
	static_assert(sizeof(Handle) == 16);

	// The case-blind hash of a name, computed once as the plugin does, and the pool
	// entry's text, compared only when two hashes are equal.
	struct NameKey
	{
		std::uint32_t hash;
		const char* text;
	};
	struct NameKeyHash
	{
		std::size_t operator()(const NameKey& key) const noexcept { return key.hash; }
	};
	struct NameKeyEqual
	{
		bool operator()(const NameKey& a, const NameKey& b) const noexcept
		{
			if (a.hash != b.hash) {
				return false;
			}
			std::size_t i = 0;
			// Stops at the first difference or at the end of `a`: "Ab" against "aBc" stops at 2,
			// where the terminator and 'c' differ, so a prefix is not equal.
			while (a.text[i] != '\0' && Fixes::fold_case(a.text[i]) == Fixes::fold_case(b.text[i])) {
				++i;
			}
			return Fixes::fold_case(a.text[i]) == Fixes::fold_case(b.text[i]);
		}
	};

	struct Stores
	{
		bool named;
		boost::unordered_flat_map<std::uint32_t, Handle> map;
		boost::unordered_flat_map<NameKey, std::uint32_t, NameKeyHash, NameKeyEqual> names;
	};
}

void* vh_lean_stores_new(const VhLeanPool* game, int named)
{
	pool = game;
	return new Stores{ named != 0, {}, {} };
}

void vh_lean_stores_free(void* stores)
{
	delete static_cast<Stores*>(stores);
}

void vh_lean_store(void* opaque, const void* form, const char* text)
{
	auto& stores = *static_cast<Stores*>(opaque);
	const std::uint32_t formID = Fixes::form_id(form);
	std::size_t length = 0;
	std::uint32_t hash = 0;
	if (stores.named) {
		// One character past the limit is enough to tell a name that is too long from one that
		// just fits.
		length = ::strnlen(text, Fixes::max_name_length + 1);
		hash = Fixes::name_hash(text, length);
	}
	Handle temporary;
	pool->make(&temporary, text, form);
	Handle copy(temporary);
	// For a form ID already present nothing is moved: the first text stays, and `copy` gives its
	// extra reference back on return.
	const auto [at, added] = stores.map.try_emplace(formID, std::move(copy));
	if (!stores.named || !added) {
		return;
	}
	const Fixes::HostStringEntry* const entry = Fixes::resolve_entry(at->second.pooled);
	if (entry != nullptr && length > 0 && length <= Fixes::max_name_length) {
		// The key points at the entry's text, not the caller's buffer; it stays put when `map`
		// grows and moves its handles. If two forms share a name, the first keeps it.
		stores.names.try_emplace(NameKey{ hash, entry->text() }, formID);
	}
}

const char* vh_lean_stores_text(const void* opaque, std::uint32_t formID)
{
	const auto& stores = *static_cast<const Stores*>(opaque);
	const auto found = stores.map.find(formID);
	if (found == stores.map.end()) {
		return "";
	}
	const auto* entry = Fixes::resolve_entry(found->second.pooled);
	return entry != nullptr ? entry->text() : "";
}

std::uint32_t vh_lean_stores_form(const void* opaque, const char* text)
{
	const auto& stores = *static_cast<const Stores*>(opaque);
	const std::size_t length = ::strnlen(text, Fixes::max_name_length + 1);
	const auto found = stores.names.find(NameKey{ Fixes::name_hash(text, length), text });
	// 0 means no match, which is also the answer for every name in a store made without names.
	return found != stores.names.end() ? found->second : 0;
}

std::size_t vh_lean_stores_size(const void* opaque)
{
	return static_cast<const Stores*>(opaque)->map.size();
}
