#pragma once
// The stand-in game's string pool: the game functions that make a pooled string handle
// from a text (ID 47386) and give a handle back (ID 139340), with the entry layout the
// game uses. Equal texts share one entry; each make takes one reference on it and each
// release of a handle with an entry gives one back. Entries are never freed, and the pool
// itself outlives every other object of the program: the plugin hands its last handles
// back while it unloads, after this program's own static objects are gone.
//
// Tests shape what the game hands out (texts that yield a null handle, entries that
// forward to other entries) and read the books: calls, references per entry and the
// ways a caller can get it wrong (a release too many, a make into a used handle, two
// calls into the pool at once).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace vh::test
{
	// A pool entry as the game lays it out.
	struct PoolEntry
	{
		std::uint64_t header;      // +0, the game's own
		std::uint64_t linkOrWord;  // +8, entry* when forwarding, else a 32-bit word in the low half
		std::uint32_t refcount;    // +16
		std::uint8_t flags;        // +20, 0x2 = forwards to the entry at +8
		std::uint8_t reserved[3];
		char text[8];              // +24, NUL-terminated, as long as it needs to be
	};

	// The game's 16-byte handle.
	struct PoolHandle
	{
		PoolEntry* entry;
		std::uint64_t word;
	};

	struct PoolCounts
	{
		std::uint64_t makes = 0;
		std::uint64_t releases = 0;       // every release call
		std::uint64_t null_releases = 0;  // releases of a handle without an entry
		std::uint64_t underflows = 0;     // releases of an entry that held no reference
		std::uint64_t dirty_makes = 0;    // makes into a handle that was not all zero
		std::uint64_t overlaps = 0;       // pool calls that began while another was running
		std::int64_t held = 0;            // references held on all entries together
	};

	class StringPool
	{
	public:
		static constexpr std::uint8_t forwards = 0x2;
		// Bits of the game's own that every entry carries besides the forwarding bit.
		static constexpr std::uint8_t other_flags = 0x05;
		// Bytes 0 to 7 of every entry, and the upper half of every entry's word field.
		static constexpr std::uint64_t header_marker = 0xCCCCCCCCCCCCCCCCull;
		static constexpr std::uint64_t word_high_marker = 0xDEADBEEF00000000ull;
		// The second word of every handle the pool makes.
		static constexpr std::uint64_t handle_word = 0x0123456789ABCDEFull;

		static StringPool& get();

		// The game's functions.
		void make(PoolHandle* handle, const char* text, const void* form);
		void release(PoolHandle* handle);

		// Later makes of `text` leave the handle's entry null.
		void make_null(std::string_view text);
		// The entry of `from` forwards to the entry of `to`, or to null when `to` is null.
		void forward(std::string_view from, const char* to);

		// From now on every release runs `inside` on the releasing thread before it returns,
		// as a game release that calls back into other game code would; null stops it.
		void run_inside_release(void (*inside)()) { _inside_release.store(inside); }

		// The entry for a text, created without a reference if the pool has none yet.
		const PoolEntry& entry(std::string_view text);
		const char* text_address(std::string_view text) { return entry(text).text; }
		std::uint32_t word(std::string_view text) { return static_cast<std::uint32_t>(entry(text).linkOrWord); }
		std::uint32_t refcount(std::string_view text);

		PoolCounts counts();
		std::uint64_t makes() const { return _makes.load(); }
		const void* last_form() const { return _last_form.load(); }

		// From now on every release rewrites `file` with the counts (since this call for
		// makes and releases; `held` in total), so the last handles given back while the
		// process ends still leave their mark.
		void report_releases_to(const std::filesystem::path& file);

	private:
		StringPool() = default;
		PoolEntry& entry_locked(std::string_view text);
		void write_report();

		class Call;

		std::mutex _lock;
		std::unordered_map<std::string, PoolEntry*> _entries;
		std::unordered_set<std::string> _null_texts;
		std::uint32_t _next_word = 0x1000;

		std::atomic<std::uint64_t> _makes{ 0 };
		std::atomic<std::uint64_t> _releases{ 0 };
		std::atomic<std::uint64_t> _null_releases{ 0 };
		std::atomic<std::uint64_t> _underflows{ 0 };
		std::atomic<std::uint64_t> _dirty_makes{ 0 };
		std::atomic<std::uint64_t> _overlaps{ 0 };
		std::atomic<int> _in_flight{ 0 };
		std::atomic<const void*> _last_form{ nullptr };
		std::atomic<void (*)()> _inside_release{ nullptr };

		std::atomic<bool> _reporting{ false };
		std::wstring _report_file;
		PoolCounts _report_base;
	};
}
