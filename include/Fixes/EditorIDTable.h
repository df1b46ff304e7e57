#pragma once
// The index of the editor-ID cache: FormID -> the pool entry of the cached text, and
// back from a hash of the text to the FormID, for readers that never wait and never
// hold anything back.
//
// Storage that never moves. Each of the two indices is a set of blocks of a fixed size
// (64 KB of key slots, 32 KB of name slots) under a directory. A key's 64-bit hash picks
// a directory cell with its top bits and a home slot in the cell's block with the top
// bits of the hash mixed once more (so that keys of one cell, which share their top
// bits, still spread over the block); inside a block, open addressing with linear
// probing that wraps within the block. Blocks are large so that the directories stay
// small (16 KB for the keys at a million FormIDs) and in the processor's caches: a
// directory read that has to go to memory costs as much as the slot read after it.
// (Larger name blocks would make the index hold more per FormID while it is small: a
// block is only ever reused, never freed.) A block covers a run of cells. When a block
// is as full as allowed, the writer splits it: it fills two blocks with its slots, each
// taking the keys of part of its cells (a share between a quarter and three quarters,
// drawn at random, so that blocks do not all fill up and split at the same moment), and
// points those cells at them. When a block covers too few cells to be split that way,
// the directory doubles first; the replaced directory is kept until the index is
// destroyed (every directory before it together is smaller than the current one).
// Growth therefore copies one block at a time, never the whole index, and no reader is
// ever held up by it.
//
// Slots. A key slot holds a tag (zero while empty, else the key in its low half and, in
// its high half, the incarnation of the block when the key was placed, never zero) and
// the entry pointer. A key is inserted once and never changes or goes away, so the
// writer stores the entry first and then publishes the tag with a release store, both
// when it places a key and when a split copies a slot into a new block; a reader that
// sees the tag with an acquire load sees the entry that came with it. A name
// slot holds, in one 8-byte tag, a 32-bit hash of the text (its lowest bit set, so never
// zero) and the FormID; the writer adds a name only when no equal name is there yet (the
// first stored wins), after the key's slot was published. A new block is filled before
// the release store of the directory cells (or the directory) that lead to it, so a
// reader that reaches it by an acquire load sees it whole.
//
// Replaced blocks are used again, never freed. The block a split empties is kept as the
// spare, and the next split fills it as one of its two new blocks, under a new
// incarnation: the index's generation, which the writer raises (a release store) before
// anything else, then a release fence, the spare's tags cleared, another release fence,
// and the new slots. A reader may still be probing the spare then, having read the cells
// before the split, so nothing it reads there is trusted unchecked:
// - A key found: the reader loads the slot's tag (acquire), the slot's entry and then,
//   behind an acquire fence, the tag again, and answers only if the tag is unchanged. Say
//   the first load read tag T, stored by a release store after entry E in one
//   incarnation of the block. The acquire load of T synchronises with that store, so E
//   happens before the entry load, which reads E or an entry written later: never one of
//   the block's earlier incarnations. That settles the case of a reader that meets a
//   refilled spare through an old directory cell and reads a new tag first: it cannot
//   read the entry the slot held before. If the entry load read a later entry than E, that
//   entry was written after the writer's second fence of a later refill; the fence
//   synchronises with the reader's, so the clearing of the tag happens before the second
//   load, which then reads zero or a tag of a later incarnation: never T again, since a
//   slot's tags never repeat (incarnations only grow, and each key is placed once per
//   incarnation of a block). So an answer given is E, the entry stored with T. A key
//   found anywhere, in the current block or in an old one, is a right answer, since a
//   key's entry never changes.
//   Incarnations cannot run out: the generation rises at most once per split, each split
//   adds one block, and there are never more blocks than the 2^20 finest cells.
// - A key not found (the probe met an empty slot, or ran through the whole block, which a
//   spare being refilled can show): the reader read the generation first (acquire) and
//   reads it again behind an acquire fence. If anything it read was written after the
//   writer's first fence, the new generation happens before the second read, which then
//   differs, and the lookup starts again. If both agree, every slot it read predates the
//   refill, and the spare held exactly what it held at its split: a right answer for a
//   lookup that overlapped the split. A lookup whose first read returns the new
//   generation synchronises with its store, and so sees the cells and the directory of
//   every earlier split, and reaches only blocks in use.
// - A name found needs no check: a name slot is one atomic word, and every name slot ever
//   written holds the first FormID stored with its text; the FormID's entry is found as
//   above. A name not found is checked as a key not found.
// Nothing is freed before the index is destroyed, so no reader reads freed memory, and
// nothing of this leans on what the system does to other processors. A lookup starts
// again only when a split refilled the spare during its probe, which at the writer's
// fastest is once in thousands of lookups: readers never wait for the writer and never
// write anything.
//
// Memory. Blocks are split when seven eighths (names) or 85 % (keys) of their slots are
// in use, and the staggered splits keep the blocks about 0.6 full on average: about 30
// bytes a key in the key index and 15 in the names, directories (below a byte a key)
// and one spare block of each included. What a reader can hold back is nothing at all.
//
// `Watch` optionally gives `static void before_check(const void* block) noexcept`, called
// by a lookup with the block it probed, before it checks what it read there: for tests
// that hold a reader there while the writer refills that block.
//
// One writer at a time: the caller serialises `insert`, `insert_named` and `contains`
// (which is for the writer). `find` and `find_name` may run on any thread at any time,
// also inside an insert on the writer's own thread.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "Fixes/HostString.h"

namespace Fixes
{
	struct NoProbeWatch
	{};

	namespace IndexDetail
	{
		// Directory cells are counted at the finest depth the directory may reach.
		inline constexpr unsigned max_depth = 20;
		inline constexpr unsigned first_depth = 3;
		// A block is split only when it covers at least this many cells, so that the share
		// each new block takes can be drawn from a range.
		inline constexpr std::uint32_t fewest_cells_to_split = 8;

		// A 64-bit hash of a 32-bit value: Fibonacci hashing, whose top bits spread any run
		// of consecutive values evenly.
		constexpr std::uint64_t spread(std::uint32_t value) noexcept
		{
			return value * 0x9E3779B97F4A7C15ull;
		}

		struct KeySlot
		{
			std::atomic<std::uint64_t> tag;
			std::atomic<const HostStringEntry*> entry;

			static std::uint64_t tag_of(std::uint32_t key, std::uint32_t incarnation) noexcept
			{
				return (std::uint64_t{ incarnation } << 32) | key;
			}
			static std::uint64_t hash_of(std::uint64_t tag) noexcept { return spread(static_cast<std::uint32_t>(tag)); }

			// Only the tag: an entry is written once more only after a release fence.
			void clear() noexcept { tag.store(0, std::memory_order_relaxed); }
			// The entry, then the tag with a release store: a reader that meets the new tag
			// meets this entry or a later one, never the slot's entry from before.
			void copy_from(const KeySlot& other, std::uint32_t incarnation) noexcept
			{
				entry.store(other.entry.load(std::memory_order_relaxed), std::memory_order_relaxed);
				tag.store(tag_of(static_cast<std::uint32_t>(other.tag.load(std::memory_order_relaxed)), incarnation),
					std::memory_order_release);
			}
		};
		static_assert(sizeof(KeySlot) == 16);

		struct NameSlot
		{
			std::atomic<std::uint64_t> tag;

			static std::uint32_t stored_hash(std::uint32_t hash) noexcept { return hash | 1u; }
			static std::uint64_t tag_of(std::uint32_t hash, std::uint32_t key) noexcept
			{
				return (std::uint64_t{ stored_hash(hash) } << 32) | key;
			}
			static std::uint64_t hash_of(std::uint64_t tag) noexcept { return spread(static_cast<std::uint32_t>(tag >> 32)); }

			void clear() noexcept { tag.store(0, std::memory_order_relaxed); }
			// Released as a key slot's tag is, so that every tag a reader meets carries what
			// was stored before it.
			void copy_from(const NameSlot& other, std::uint32_t) noexcept
			{
				tag.store(other.tag.load(std::memory_order_relaxed), std::memory_order_release);
			}
		};
		static_assert(sizeof(NameSlot) == 8);

		// One index of blocks under a directory, with its generation; see the top of the file.
		template <class Slot, std::size_t slot_count, std::size_t most_in_use, class Allocator>
		class Blocks
		{
		public:
			static_assert((slot_count & (slot_count - 1)) == 0 && slot_count >= 64 && slot_count <= 65536,
				"home slots come from the top 6 to 16 bits of the mixed hash");
			static_assert(most_in_use < slot_count, "a block in use keeps an empty slot, where every probe ends");

			// Cache-line aligned, so that a probe of the slots of one line reads one line.
			struct alignas(64) Block
			{
				// The writer's own: the cells covered, at the finest depth, and the slots in use.
				std::uint32_t first_cell;
				std::uint32_t end_cell;
				std::uint32_t in_use;
				std::uint32_t most;
				std::uint32_t incarnation;
				alignas(64) Slot slots[slot_count];
			};

			struct Directory
			{
				unsigned depth;
				unsigned shift;   // 64 - depth
				std::atomic<Block*>* cells() noexcept { return reinterpret_cast<std::atomic<Block*>*>(this + 1); }
				const std::atomic<Block*>* cells() const noexcept
				{
					return reinterpret_cast<const std::atomic<Block*>*>(this + 1);
				}
				std::size_t size() const noexcept { return std::size_t{ 1 } << depth; }
			};
			static_assert(sizeof(Directory) % alignof(std::atomic<Block*>) == 0);

			explicit Blocks(const Allocator& allocator) : _allocator(allocator), _old_directories(DirectoryAllocator(allocator))
			{}

			Blocks(const Blocks&) = delete;
			Blocks& operator=(const Blocks&) = delete;

			~Blocks()
			{
				Directory* const directory = _directory.load(std::memory_order_relaxed);
				if (directory != empty_directory()) {
					for_each_block([this](Block* block) { release_block(block); });
					release_directory(directory);
				}
				if (_spare != nullptr) {
					release_block(_spare);
				}
				for (Directory* old : _old_directories) {
					release_directory(old);
				}
			}

			static constexpr unsigned home_bits = std::countr_zero(slot_count);

			// The cell takes the hash's top bits; the home comes from all of its bits, mixed.
			static std::size_t home(std::uint64_t hash) noexcept
			{
				return static_cast<std::size_t>(((hash ^ (hash >> 31)) * 0xBF58476D1CE4E5B9ull) >> (64 - home_bits));
			}
			static std::size_t next(std::size_t index) noexcept { return (index + 1) & (slot_count - 1); }

			// What a probe of one block found.
			template <class Answer>
			struct Probed
			{
				enum Kind
				{
					found,     // trusted as it is
					absent,    // trusted once the generation is found unchanged
					changed,   // the block changed under the probe: look again
				} kind;
				Answer answer;
			};

			// Any thread: runs `probe(block, home)` on the block that holds `hash`'s cell,
			// again until it finds what it looks for or finds it absent with the index's
			// generation unchanged over the probe. `probe` reads the block with atomic loads
			// only and calls `before_check<Watch>(block)` before any check of what it read.
			template <class Watch, class Probe>
			auto read(std::uint64_t hash, const Probe& probe) const noexcept
			{
				for (;;) {
					const std::uint64_t generation = _generation.load(std::memory_order_acquire);
					const Directory* const directory = _directory.load(std::memory_order_acquire);
					const Block* const block = directory->cells()[hash >> directory->shift].load(std::memory_order_acquire);
					const auto probed = probe(*block, home(hash));
					if (probed.kind == probed.found) [[likely]] {
						return probed.answer;
					}
					if (probed.kind == probed.absent) {
						std::atomic_thread_fence(std::memory_order_acquire);
						if (_generation.load(std::memory_order_relaxed) == generation) {
							return probed.answer;
						}
					}
				}
			}

			template <class Watch>
			static void before_check([[maybe_unused]] const Block& block) noexcept
			{
				if constexpr (requires { Watch::before_check(static_cast<const void*>(&block)); }) {
					Watch::before_check(static_cast<const void*>(&block));
				}
			}

			// Any thread: the block that holds `hash`'s cell now, for a probe that trusts only
			// what it checks slot by slot.
			const Block& block_for_reader(std::uint64_t hash) const noexcept
			{
				const Directory* const directory = _directory.load(std::memory_order_acquire);
				return *directory->cells()[hash >> directory->shift].load(std::memory_order_acquire);
			}

			// The writer only: the block that holds `hash`'s cell.
			Block& block_of(std::uint64_t hash) const noexcept
			{
				const Directory* const directory = _directory.load(std::memory_order_relaxed);
				return *directory->cells()[hash >> directory->shift].load(std::memory_order_relaxed);
			}

			// The writer only: makes sure that the block of `hash` has room for one more slot,
			// splitting it first when needed. Throws std::bad_alloc when it cannot, and then
			// nothing has changed.
			Block& room_for_one(std::uint64_t hash)
			{
				Block* block = &block_of(hash);
				// Again while the new block for `hash` took most of the keys.
				while (block->in_use >= block->most) {
					if (block == empty_block()) {
						start();
					} else if (!split(*block)) {
						// A block of one finest cell with every slot it may use taken.
						throw std::bad_alloc();
					}
					block = &block_of(hash);
				}
				return *block;
			}

			// The writer only: fills the first empty slot from `hash`'s home in `block`, which
			// has room; `fill` stores the slot's fields, the tag last with a release store.
			template <class Fill>
			static void place(Block& block, std::uint64_t hash, const Fill& fill) noexcept
			{
				auto index = home(hash);
				while (block.slots[index].tag.load(std::memory_order_relaxed) != 0) {
					index = next(index);
				}
				fill(block.slots[index], block.incarnation);
				++block.in_use;
			}

			std::size_t block_count() const noexcept
			{
				std::size_t count = 0;
				for_each_block([&count](const Block*) { ++count; });
				return count;
			}
			unsigned depth() const noexcept { return _directory.load(std::memory_order_relaxed)->depth; }
			std::uint64_t refills() const noexcept { return _generation.load(std::memory_order_relaxed) - 1; }

		private:
			using ByteAllocator = typename std::allocator_traits<Allocator>::template rebind_alloc<std::byte>;
			using DirectoryAllocator = typename std::allocator_traits<Allocator>::template rebind_alloc<Directory*>;
			using BlockAllocator = typename std::allocator_traits<Allocator>::template rebind_alloc<Block>;

			template <class Visit>
			void for_each_block(const Visit& visit) const
			{
				const Directory* const directory = _directory.load(std::memory_order_relaxed);
				if (directory == empty_directory()) {
					return;
				}
				const unsigned coarser = max_depth - directory->depth;
				for (std::size_t cell = 0; cell < directory->size();) {
					Block* const block = directory->cells()[cell].load(std::memory_order_relaxed);
					cell = block->end_cell >> coarser;
					visit(block);
				}
			}

			// The first block, for every cell, in place of the empty one readers see before.
			void start()
			{
				Directory* const directory = allocate_directory(first_depth);
				Block* block = nullptr;
				try {
					block = allocate_block();
					// Room for every directory this index will replace, so that a split never
					// allocates (or frees) anything but blocks and the new directory.
					_old_directories.reserve(max_depth - first_depth);
				} catch (...) {
					if (block != nullptr) {
						release_block(block);
					}
					release_directory(directory);
					throw;
				}
				set_cells(*block, 0, std::uint32_t{ 1 } << max_depth);
				for (std::size_t cell = 0; cell < directory->size(); ++cell) {
					directory->cells()[cell].store(block, std::memory_order_relaxed);
				}
				_directory.store(directory, std::memory_order_release);
			}

			// Splits `full`, or lets a block that cannot be split use every slot but one;
			// false when neither is possible.
			bool split(Block& full)
			{
				Directory* const directory = _directory.load(std::memory_order_relaxed);
				const std::uint32_t width = full.end_cell - full.first_cell;
				unsigned depth = directory->depth;
				while (depth < max_depth && (width >> (max_depth - depth)) < fewest_cells_to_split) {
					++depth;
				}
				const std::uint32_t cells = width >> (max_depth - depth);
				if (cells < 2) {
					// One finest cell: it can only fill further, up to one empty slot.
					const bool more = full.most < slot_count - 1;
					full.most = slot_count - 1;
					return more;
				}

				// Everything that can fail first, so that a failure changes nothing.
				Directory* doubled = nullptr;
				Block* low = nullptr;
				Block* high = nullptr;
				try {
					if (depth != directory->depth) {
						doubled = allocate_directory(depth);
					}
					low = allocate_block();
					high = _spare != nullptr ? _spare : allocate_block();
				} catch (...) {
					if (high != nullptr && high != _spare) {
						release_block(high);
					}
					if (low != nullptr) {
						release_block(low);
					}
					if (doubled != nullptr) {
						release_directory(doubled);
					}
					throw;
				}
				if (high == _spare) {
					_spare = nullptr;
					// Readers may still be probing the spare: see the top of the file.
					_generation.store(_generation.load(std::memory_order_relaxed) + 1, std::memory_order_release);
					std::atomic_thread_fence(std::memory_order_release);
					for (auto& slot : high->slots) {
						slot.clear();
					}
					std::atomic_thread_fence(std::memory_order_release);
				}

				// Each new block takes a share of a quarter to three quarters of the cells.
				const unsigned finer = max_depth - depth;
				const auto drawn = static_cast<std::uint32_t>((draw() * (cells / 2 + 1)) >> 32);
				const std::uint32_t low_cells = std::clamp<std::uint32_t>(cells / 4 + drawn, 1, cells - 1);
				const std::uint32_t middle = full.first_cell + (low_cells << finer);
				set_cells(*low, full.first_cell, middle);
				set_cells(*high, middle, full.end_cell);
				for (const auto& slot : full.slots) {
					const std::uint64_t tag = slot.tag.load(std::memory_order_relaxed);
					if (tag == 0) {
						continue;
					}
					const std::uint64_t hash = Slot::hash_of(tag);
					Block& to = (hash >> (64 - max_depth)) < middle ? *low : *high;
					place(
						to, hash, [&slot](Slot& into, std::uint32_t incarnation) noexcept { into.copy_from(slot, incarnation); });
				}

				if (doubled != nullptr) {
					const unsigned more = depth - directory->depth;
					for (std::size_t cell = 0; cell < doubled->size(); ++cell) {
						doubled->cells()[cell].store(
							directory->cells()[cell >> more].load(std::memory_order_relaxed), std::memory_order_relaxed);
					}
					point_cells(*doubled, *low, std::memory_order_relaxed);
					point_cells(*doubled, *high, std::memory_order_relaxed);
					_directory.store(doubled, std::memory_order_release);
					_old_directories.push_back(directory);   // room reserved at the start
				} else {
					point_cells(*directory, *low, std::memory_order_release);
					point_cells(*directory, *high, std::memory_order_release);
				}
				_spare = &full;
				return true;
			}

			static void point_cells(Directory& directory, Block& block, std::memory_order order) noexcept
			{
				const unsigned coarser = max_depth - directory.depth;
				for (std::size_t cell = block.first_cell >> coarser; cell < (block.end_cell >> coarser); ++cell) {
					directory.cells()[cell].store(&block, order);
				}
			}

			void set_cells(Block& block, std::uint32_t first, std::uint32_t end) noexcept
			{
				block.first_cell = first;
				block.end_cell = end;
				block.in_use = 0;
				block.most = static_cast<std::uint32_t>(most_in_use);
				block.incarnation = static_cast<std::uint32_t>(_generation.load(std::memory_order_relaxed));
			}

			// The writer's own random numbers (xorshift64*), for the shares of splits.
			std::uint64_t draw() noexcept
			{
				_draws ^= _draws >> 12;
				_draws ^= _draws << 25;
				_draws ^= _draws >> 27;
				return (_draws * 0x2545F4914F6CDD1Dull) >> 32;
			}

			Block* allocate_block()
			{
				BlockAllocator blocks(_allocator);
				Block* const memory = std::allocator_traits<BlockAllocator>::allocate(blocks, 1);
				return ::new (static_cast<void*>(memory)) Block{};
			}

			void release_block(Block* block) noexcept
			{
				BlockAllocator blocks(_allocator);
				block->~Block();
				std::allocator_traits<BlockAllocator>::deallocate(blocks, block, 1);
			}

			Directory* allocate_directory(unsigned depth)
			{
				const std::size_t bytes_needed = sizeof(Directory) + (std::size_t{ 1 } << depth) * sizeof(std::atomic<Block*>);
				ByteAllocator bytes(_allocator);
				std::byte* const memory = std::allocator_traits<ByteAllocator>::allocate(bytes, bytes_needed);
				auto* const directory = ::new (memory) Directory{ depth, 64 - depth };
				for (std::size_t cell = 0; cell < directory->size(); ++cell) {
					::new (&directory->cells()[cell]) std::atomic<Block*>(nullptr);
				}
				return directory;
			}

			void release_directory(Directory* directory) noexcept
			{
				const std::size_t bytes_held = sizeof(Directory) + directory->size() * sizeof(std::atomic<Block*>);
				ByteAllocator bytes(_allocator);
				std::allocator_traits<ByteAllocator>::deallocate(bytes, reinterpret_cast<std::byte*>(directory), bytes_held);
			}

			// What readers see before the first insert: one empty block for every cell, never
			// written (it allows no slot in use, so the first insert starts the index).
			static Block* empty_block() noexcept
			{
				static Block empty{ 0, std::uint32_t{ 1 } << max_depth, 0, 0, 0, {} };
				return &empty;
			}
			static Directory* empty_directory() noexcept
			{
				struct Empty
				{
					Directory directory{ first_depth, 64 - first_depth };
					std::atomic<Block*> cells[std::size_t{ 1 } << first_depth];
					Empty()
					{
						for (auto& cell : cells) {
							cell.store(empty_block(), std::memory_order_relaxed);
						}
					}
				};
				static Empty empty;
				return &empty.directory;
			}

			[[no_unique_address]] Allocator _allocator;
			// Starts at 1: incarnations are never zero, so a key slot's tag is never zero.
			alignas(64) std::atomic<std::uint64_t> _generation{ 1 };
			std::atomic<Directory*> _directory{ empty_directory() };
			// The writer's own, on a line of their own.
			alignas(64) Block* _spare = nullptr;
			std::uint64_t _draws = 0x853C49E6748FEA9Bull;
			std::vector<Directory*, DirectoryAllocator> _old_directories;
		};
	}

	// `KeyBlockSlots` and `NameBlockSlots` are the slots of a block of each index (64 KB
	// and 32 KB by default); tests choose smaller blocks to reach a block's limits quickly.
	template <class Allocator = std::allocator<std::byte>, class Watch = NoProbeWatch, std::size_t KeyBlockSlots = 4096,
		std::size_t NameBlockSlots = 4096>
	class EditorIDTable
	{
	public:
		static constexpr std::size_t key_block_slots = KeyBlockSlots;
		static constexpr std::size_t name_block_slots = NameBlockSlots;

		explicit EditorIDTable(const Allocator& allocator = Allocator()) : _keys(allocator), _names(allocator) {}

		EditorIDTable(const EditorIDTable&) = delete;
		EditorIDTable& operator=(const EditorIDTable&) = delete;

		// Any thread. True and the stored entry (which may be null) when `key` is present.
		bool find(std::uint32_t key, const HostStringEntry*& entry) const noexcept
		{
			return find_near(key, entry) || find_everywhere(key, entry);
		}

		// Any thread: the first part of `find`, small enough to be inline everywhere. True
		// and the entry when the key is found in the slots from its home to the end of the
		// home's cache line (a key found needs no other check: see the top of the file);
		// false when only `find_everywhere` can tell.
		bool find_near(std::uint32_t key, const HostStringEntry*& entry) const noexcept
		{
			const std::uint64_t hash = IndexDetail::spread(key);
			const KeyBlock& block = _keys.block_for_reader(hash);
			constexpr std::size_t per_line = 64 / sizeof(IndexDetail::KeySlot);
			for (std::size_t index = KeyBlocks::home(hash);; ++index) {
				const IndexDetail::KeySlot& slot = block.slots[index];
				const std::uint64_t tag = slot.tag.load(std::memory_order_acquire);
				if (static_cast<std::uint32_t>(tag) == key && tag != 0) {
					const HostStringEntry* const found = slot.entry.load(std::memory_order_relaxed);
					KeyBlocks::template before_check<Watch>(block);
					std::atomic_thread_fence(std::memory_order_acquire);
					if (slot.tag.load(std::memory_order_relaxed) != tag) [[unlikely]] {
						return false;
					}
					entry = found;
					return true;
				}
				if (tag == 0 || index % per_line == per_line - 1) {
					return false;
				}
			}
		}

		// Any thread: the whole lookup, with every check, out of line.
#if defined(__GNUC__)
		[[gnu::noinline]]
#endif
		bool
		find_everywhere(std::uint32_t key, const HostStringEntry*& entry) const noexcept
		{
			const std::uint64_t hash = IndexDetail::spread(key);
			const Found found = _keys.template read<Watch>(
				hash, [key](const KeyBlock& block, std::size_t index) noexcept { return probe_key(block, key, index); });
			entry = found.entry;
			return found.present;
		}

		// Any thread. The FormID of the first name stored with `hash` whose entry (which
		// may be null) `same(entry)` accepts, or 0. `same` must not throw.
		template <class Same>
		std::uint32_t find_name(std::uint32_t hash, const Same& same) const noexcept
		{
			const std::uint32_t wanted = IndexDetail::NameSlot::stored_hash(hash);
			using Probed = typename NameBlocks::template Probed<std::uint32_t>;
			return _names.template read<Watch>(
				IndexDetail::spread(wanted), [this, wanted, &same](const NameBlock& block, std::size_t index) noexcept {
					for (std::size_t probed = 0; probed < name_block_slots; ++probed, index = NameBlocks::next(index)) {
						const std::uint64_t tag = block.slots[index].tag.load(std::memory_order_acquire);
						if (tag == 0) {
							break;
						}
						if (static_cast<std::uint32_t>(tag >> 32) == wanted) {
							const HostStringEntry* entry = nullptr;
							const auto key = static_cast<std::uint32_t>(tag);
							if (find(key, entry) && same(entry)) {
								return Probed{ Probed::found, key };
							}
						}
					}
					NameBlocks::template before_check<Watch>(block);
					return Probed{ Probed::absent, 0 };
				});
		}

		// The writer only.
		bool contains(std::uint32_t key) const noexcept
		{
			return written(key).present;
		}

		// The writer only: asks the processor to fetch the slots that a store of `key`, found
		// by `name_hash` too, will probe first, so that they arrive while the caller does
		// other work.
		void prefetch(std::uint32_t key, std::uint32_t name_hash) const noexcept
		{
#if defined(__GNUC__)
			// Each block's own counts (at its start) and the home slot.
			const std::uint64_t hash = IndexDetail::spread(key);
			const KeyBlock& keys = _keys.block_of(hash);
			__builtin_prefetch(&keys);
			__builtin_prefetch(&keys.slots[KeyBlocks::home(hash)]);
			const std::uint64_t named = IndexDetail::spread(IndexDetail::NameSlot::stored_hash(name_hash));
			const NameBlock& names = _names.block_of(named);
			__builtin_prefetch(&names);
			__builtin_prefetch(&names.slots[NameBlocks::home(named)]);
#else
			static_cast<void>(key);
			static_cast<void>(name_hash);
#endif
		}

		// The writer only; `key` must be absent. Throws std::bad_alloc when the index
		// cannot grow, and then changes nothing.
		void insert(std::uint32_t key, const HostStringEntry* entry)
		{
			const std::uint64_t hash = IndexDetail::spread(key);
			place_key(_keys.room_for_one(hash), hash, key, entry);
		}

		// As `insert`, and the key is found by `name_hash` too, unless a name stored
		// before has that hash and an entry that `same` accepts (the first stays). False
		// when the name index cannot grow (a block of one finest cell is full, or a split
		// cannot allocate): the key is stored all the same, found by its key only.
		template <class Same>
		bool insert_named(std::uint32_t key, const HostStringEntry* entry, std::uint32_t name_hash, const Same& same)
		{
			const std::uint64_t hash = IndexDetail::spread(key);
			const std::uint32_t stored = IndexDetail::NameSlot::stored_hash(name_hash);
			const std::uint64_t named = IndexDetail::spread(stored);
			// Room for the key first: without it nothing is stored.
			_keys.room_for_one(hash);
			NameBlock* names = nullptr;
			try {
				names = &_names.room_for_one(named);
			} catch (const std::bad_alloc&) {
				place_key(_keys.block_of(hash), hash, key, entry);
				return false;
			}
			place_key(_keys.block_of(hash), hash, key, entry);

			// One probe: it either meets the equal name or ends on the slot to fill.
			for (auto index = NameBlocks::home(named);; index = NameBlocks::next(index)) {
				const std::uint64_t tag = names->slots[index].tag.load(std::memory_order_relaxed);
				if (tag == 0) {
					break;
				}
				if (static_cast<std::uint32_t>(tag >> 32) == stored) {
					const Found other = written(static_cast<std::uint32_t>(tag));
					if (other.present && same(other.entry)) {
						return true;
					}
				}
			}
			NameBlocks::place(*names, named,
				[tag = IndexDetail::NameSlot::tag_of(name_hash, key)](
					IndexDetail::NameSlot& slot, std::uint32_t) noexcept { slot.tag.store(tag, std::memory_order_release); });
			return true;
		}

		// The writer only.
		std::size_t size() const noexcept
		{
			return _size;
		}
		// For tests and benchmarks: blocks in use by the key index, and the depth of its
		// directory.
		std::size_t key_blocks() const noexcept
		{
			return _keys.block_count();
		}
		unsigned key_depth() const noexcept
		{
			return _keys.depth();
		}
		// The writer only, for tests: the block that holds `key`'s cell now.
		const void* block_holding(std::uint32_t key) const noexcept
		{
			return &_keys.block_of(IndexDetail::spread(key));
		}
		// How many times a split has refilled a replaced block (of either index).
		std::uint64_t refills() const noexcept
		{
			return _keys.refills() + _names.refills();
		}

	private:
		// Splits at 85 % of a key block and seven eighths of a name block.
		using KeyBlocks = IndexDetail::Blocks<IndexDetail::KeySlot, key_block_slots, key_block_slots * 85 / 100, Allocator>;
		using NameBlocks = IndexDetail::Blocks<IndexDetail::NameSlot, name_block_slots, name_block_slots * 7 / 8, Allocator>;
		using KeyBlock = typename KeyBlocks::Block;
		using NameBlock = typename NameBlocks::Block;

		struct Found
		{
			bool present;
			const HostStringEntry* entry;
		};

		using ProbedKey = typename KeyBlocks::template Probed<Found>;

		static ProbedKey probe_key(const KeyBlock& block, std::uint32_t key, std::size_t index) noexcept
		{
			for (std::size_t probed = 0; probed < key_block_slots; ++probed, index = KeyBlocks::next(index)) {
				const auto& slot = block.slots[index];
				const std::uint64_t tag = slot.tag.load(std::memory_order_acquire);
				if (tag == 0) {
					break;
				}
				if (static_cast<std::uint32_t>(tag) == key) {
					const HostStringEntry* const entry = slot.entry.load(std::memory_order_relaxed);
					KeyBlocks::template before_check<Watch>(block);
					std::atomic_thread_fence(std::memory_order_acquire);
					if (slot.tag.load(std::memory_order_relaxed) != tag) [[unlikely]] {
						return { ProbedKey::changed, {} };
					}
					return { ProbedKey::found, { true, entry } };
				}
			}
			KeyBlocks::template before_check<Watch>(block);
			return { ProbedKey::absent, { false, nullptr } };
		}

		// The writer's own probe: it alone changes the blocks.
		static Found probe_written(const KeyBlock& block, std::uint32_t key, std::size_t index) noexcept
		{
			for (;; index = KeyBlocks::next(index)) {
				const std::uint64_t tag = block.slots[index].tag.load(std::memory_order_relaxed);
				if (tag == 0) {
					return { false, nullptr };
				}
				if (static_cast<std::uint32_t>(tag) == key) {
					return { true, block.slots[index].entry.load(std::memory_order_relaxed) };
				}
			}
		}

		// The writer's own lookup.
		Found written(std::uint32_t key) const noexcept
		{
			const std::uint64_t hash = IndexDetail::spread(key);
			return probe_written(_keys.block_of(hash), key, KeyBlocks::home(hash));
		}

		void place_key(KeyBlock& block, std::uint64_t hash, std::uint32_t key, const HostStringEntry* entry) noexcept
		{
			KeyBlocks::place(block, hash, [key, entry](IndexDetail::KeySlot& slot, std::uint32_t incarnation) noexcept {
				slot.entry.store(entry, std::memory_order_relaxed);
				slot.tag.store(IndexDetail::KeySlot::tag_of(key, incarnation), std::memory_order_release);
			});
			++_size;
		}

		KeyBlocks _keys;
		NameBlocks _names;
		std::size_t _size = 0;
	};
}
