// The editor-ID index answered the other way round (named EditorIDTable* so that the
// ThreadSanitizer run takes them too), from a text to its FormID: ASCII
// letter case ignored, the first FormID stored with a text answering, nothing longer
// than the bound found, names kept in order through every growth, and readers that
// check every answer while one writer stores.

#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Fixes/EditorIDCache.h"

namespace
{
	// A pool entry as the game lays it out: 24 bytes, then the text.
	struct PooledName
	{
		Fixes::HostStringEntry head{};
		char text[Fixes::max_name_length + 8]{};
	};
	static_assert(offsetof(PooledName, text) == 24);

	class Pool
	{
	public:
		const Fixes::HostStringEntry* add(const std::string& text)
		{
			auto& name = _names.emplace_back();
			std::memcpy(name.text, text.c_str(), text.size() + 1);
			return &name.head;
		}

		// An entry that forwards to `to`.
		const Fixes::HostStringEntry* forwarding(const Fixes::HostStringEntry* to)
		{
			auto& name = _names.emplace_back();
			name.head.flags = Fixes::HostStringEntry::forwards;
			name.head.linkOrWord = reinterpret_cast<std::uint64_t>(to);
			return &name.head;
		}

	private:
		std::deque<PooledName> _names;
	};

	// The handle, reduced to its entry: these tests count no references.
	struct TestHandle
	{
		const Fixes::HostStringEntry* pointer = nullptr;
		const Fixes::HostStringEntry* entry() const noexcept { return pointer; }
	};

	using Store = Fixes::EditorIDStore<TestHandle>;

	std::uint32_t find(const Store& store, const char* text)
	{
		return store.find_form(text);
	}

	struct NameCase
	{
		const char* asked;
		std::uint32_t expected;
	};

	TEST(EditorIDTableNames, AnswersCaseBlindTheFirstStoredAndNothingElse)
	{
		Pool pool;
		Store store;
		const std::string at_bound(Fixes::max_name_length, 'B');
		const std::string past_bound(Fixes::max_name_length + 1, 'P');
		const auto target = pool.add("VH_Target");
		const struct
		{
			std::uint32_t formID;
			const Fixes::HostStringEntry* entry;
		} stored[] = {
			{ 0x0001'0001, pool.add("VH_DemoCutter") },
			{ 0x0001'0002, pool.add("vh_democutter") },   // the same name: the first answers
			{ 0x0001'0003, pool.add("VH_Demo") },
			{ 0x0001'0004, pool.add("\xC4rger") },        // not ASCII: compared byte for byte
			{ 0x0001'0005, pool.add(at_bound) },
			{ 0x0001'0006, pool.add(past_bound) },        // kept by FormID, not found by name
			{ 0x0001'0007, nullptr },                     // a handle the game left empty
			{ 0x0001'0008, pool.forwarding(target) },
			{ 0x0001'0009, pool.forwarding(nullptr) },
			{ 0x0001'000A, pool.add("") },
		};
		for (const auto& form : stored) {
			store.insert_copy(form.formID, TestHandle{ form.entry });
		}

		const std::string at_bound_lower(Fixes::max_name_length, 'b');
		const NameCase cases[] = {
			{ "VH_DemoCutter", 0x0001'0001 },
			{ "vh_democutter", 0x0001'0001 },
			{ "VH_DEMOCUTTER", 0x0001'0001 },
			{ "VH_DemoCutte", 0 },
			{ "VH_DemoCutterX", 0 },
			{ "VH_Demo", 0x0001'0003 },
			{ "vh_demo", 0x0001'0003 },
			{ "\xC4rger", 0x0001'0004 },
			{ "\xE4rger", 0 },                               // case folds for ASCII only
			{ "\xC4RGER", 0x0001'0004 },
			{ at_bound.c_str(), 0x0001'0005 },
			{ at_bound_lower.c_str(), 0x0001'0005 },
			{ past_bound.c_str(), 0 },
			{ "VH_Target", 0x0001'0008 },                    // through the forwarding entry
			{ "", 0 },
			{ nullptr, 0 },
			{ "VH_Absent", 0 },
		};
		for (const auto& c : cases) {
			const std::string shown = c.asked == nullptr ? "(null)" : std::string(c.asked).substr(0, 20);
			EXPECT_EQ(find(store, c.asked), c.expected) << shown;
		}
	}

	// A name is hashed a word at a time: every byte value, in every place of the word and
	// beside neighbours at the edges of the letters, folds exactly as it does alone.
	TEST(EditorIDTableNames, AWordFoldsEachByteAsTheByteFoldsAlone)
	{
		const unsigned char neighbours[] = { 0x00, 0x40, 'A', 'Z', 0x5B, 0x60, 'a', 'z', 0x7B, 0x7F, 0x80, 0xC1, 0xDA, 0xFF };
		for (std::size_t place = 0; place < 8; ++place) {
			for (unsigned value = 0; value < 256; ++value) {
				for (const unsigned char neighbour : neighbours) {
					unsigned char bytes[8];
					unsigned char folded[8];
					for (std::size_t i = 0; i < 8; ++i) {
						bytes[i] = i == place ? static_cast<unsigned char>(value) : neighbour;
						folded[i] = Fixes::fold_case(static_cast<char>(bytes[i]));
					}
					std::uint64_t word = 0;
					std::uint64_t expected = 0;
					std::memcpy(&word, bytes, 8);
					std::memcpy(&expected, folded, 8);
					ASSERT_EQ(Fixes::fold_case_word(word), expected) << "byte " << value << " at " << place << " beside " << +neighbour;
				}
			}
		}
	}

	// Many FormIDs share a few names, stored in an order that crosses every growth: the
	// first stored keeps answering for each name, and every name stays findable.
	TEST(EditorIDTableNames, TheFirstStoredKeepsAnsweringThroughEveryGrowth)
	{
		Pool pool;
		Store store;
		constexpr std::size_t names = 5000;
		constexpr std::size_t forms = 40000;
		for (std::size_t i = 0; i < forms; ++i) {
			const std::size_t name = (i * 7919) % names;
			// Every repeat of a name differs from the first in case only.
			std::string text = "VH_Name_" + std::to_string(name);
			if (i >= names) {
				text[i % 8] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i % 8])));
			}
			store.insert_copy(static_cast<std::uint32_t>(0x0100'0000 + i), TestHandle{ pool.add(text) });
		}
		for (std::size_t name = 0; name < names; ++name) {
			// The first FormID that carried the name: the i below `names` with i * 7919 % names == name.
			std::size_t first = 0;
			while ((first * 7919) % names != name) {
				++first;
			}
			const std::string upper = "VH_NAME_" + std::to_string(name);
			ASSERT_EQ(find(store, upper.c_str()), 0x0100'0000 + first) << upper;
		}
	}

	// One writer stores while readers ask by name; a name stored before a reader looked
	// must be found, with its own FormID, and any other answer must be a stored one.
	TEST(EditorIDTableNames, ReadersCheckEveryAnswerWhileOneWriterStores)
	{
		constexpr std::size_t count = 200000;
		Pool pool;
		std::vector<const Fixes::HostStringEntry*> entries;
		std::vector<std::string> texts;
		for (std::size_t i = 0; i < count; ++i) {
			texts.push_back("Form" + std::to_string(i * 31));
			entries.push_back(pool.add(texts.back()));
		}
		Store store;
		std::atomic<std::size_t> stored{ 0 };
		std::atomic<bool> done{ false };
		std::atomic<std::uint64_t> wrong{ 0 };
		std::atomic<std::uint64_t> answered{ 0 };
		std::vector<std::thread> readers;
		for (int r = 0; r < 6; ++r) {
			readers.emplace_back([&, r] {
				std::uint64_t asked = 0;
				std::size_t i = static_cast<std::size_t>(r) * 977;
				auto ask = [&] {
					const std::size_t known = stored.load(std::memory_order_acquire);
					i = (i * 1103515245u + 12345u) % count;
					const std::size_t pick = r % 2 == 0 ? i : std::min(count - 1, known + i % 16);
					const std::uint32_t found = find(store, texts[pick].c_str());
					if (pick < known ? found != pick + 1 : (found != 0 && found != pick + 1)) {
						++wrong;
					}
					++asked;
				};
				while (!done.load(std::memory_order_acquire)) {
					ask();
				}
				ask();
				answered += asked;
			});
		}
		for (std::size_t i = 0; i < count; ++i) {
			store.insert_copy(static_cast<std::uint32_t>(i + 1), TestHandle{ entries[i] });
			stored.store(i + 1, std::memory_order_release);
		}
		done.store(true, std::memory_order_release);
		for (auto& reader : readers) {
			reader.join();
		}
		EXPECT_EQ(wrong.load(), 0u);
		EXPECT_GT(answered.load(), 0u);
		for (std::size_t i = 0; i < count; i += 97) {
			ASSERT_EQ(find(store, texts[i].c_str()), i + 1) << texts[i];
		}
	}

	// Name hashes whose stored form lies in one finest directory cell of the index by name.
	std::vector<std::uint32_t> name_hashes_of_one_cell(std::size_t count)
	{
		using Fixes::IndexDetail::NameSlot;
		using Fixes::IndexDetail::spread;
		constexpr unsigned shift = 64 - Fixes::IndexDetail::max_depth;
		const std::uint64_t cell = spread(NameSlot::stored_hash(12345)) >> shift;
		std::vector<std::uint32_t> hashes;
		for (std::uint64_t hash = 1; hash <= 0xFFFFFFFFu && hashes.size() < count; hash += 2) {
			if (spread(NameSlot::stored_hash(static_cast<std::uint32_t>(hash))) >> shift == cell) {
				hashes.push_back(static_cast<std::uint32_t>(hash));
			}
		}
		return hashes;
	}

	// Names crowded into one finest cell fill its block of names to the last slot but one;
	// the next FormID is still cached and answers its text by FormID, only its name is not
	// found, and a name of another cell still goes in. Blocks of 64 name slots, so that one
	// cell can be filled.
	TEST(EditorIDTableNames, ANameBlockThatCannotGrowStillCachesTheFormIDWhichAnswersItsText)
	{
		using SmallTable = Fixes::EditorIDTable<std::allocator<std::byte>, Fixes::NoProbeWatch, 512, 64>;
		constexpr std::size_t slots = SmallTable::name_block_slots;
		const std::vector<std::uint32_t> hashes = name_hashes_of_one_cell(slots);
		ASSERT_EQ(hashes.size(), slots);
		Pool pool;
		std::vector<std::string> texts;
		std::vector<const Fixes::HostStringEntry*> entries;
		for (std::size_t i = 0; i <= slots; ++i) {
			texts.push_back("VH_Crowded_" + std::to_string(i));
			entries.push_back(pool.add(texts.back()));
		}
		const auto same_as = [](const std::string& text) {
			return [&text](const Fixes::HostStringEntry* entry) noexcept {
				return entry != nullptr && Fixes::same_name(entry->text(), text.c_str(), text.size());
			};
		};
		const auto key_of = [](std::size_t i) { return static_cast<std::uint32_t>(0x0100'0000u + i); };

		SmallTable table;
		for (std::size_t i = 0; i + 1 < slots; ++i) {
			ASSERT_TRUE(table.insert_named(key_of(i), entries[i], hashes[i], same_as(texts[i]))) << i;
		}
		const std::size_t last = slots - 1;
		EXPECT_FALSE(table.insert_named(key_of(last), entries[last], hashes[last], same_as(texts[last])));
		EXPECT_EQ(table.size(), slots);
		// Another cell's name: Fibonacci hashing sends hash + 2 far from the crowded cell.
		const std::uint32_t elsewhere = hashes[0] + 2;
		EXPECT_TRUE(table.insert_named(key_of(slots), entries[slots], elsewhere, same_as(texts[slots])));

		for (std::size_t i = 0; i <= slots; ++i) {
			const Fixes::HostStringEntry* entry = nullptr;
			ASSERT_TRUE(table.find(key_of(i), entry)) << i;
			ASSERT_NE(entry, nullptr) << i;
			EXPECT_STREQ(entry->text(), texts[i].c_str()) << i;
			const std::uint32_t hash = i == slots ? elsewhere : hashes[i];
			EXPECT_EQ(table.find_name(hash, same_as(texts[i])), i == last ? 0 : key_of(i)) << i;
		}
	}
}
