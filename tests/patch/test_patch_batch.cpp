// The batch every feature writes through: all places of a unit are recognised before
// any is written, each page changes protection once, forward pointers are stored before
// their patch, and a page whose protection cannot be changed keeps its bytes alone.
//
// The game module's own pages can always be unprotected, so these cases run on a
// made-up image of two page-file mappings side by side: the first seen through a
// read-only view whose protection Windows refuses to change, the second through a view
// that can be unprotected. Its sections are read-only data, and code at the end.

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "FormTables.h"
#include "Log.h"
#include "PatchRig.h"
#include "ProtectCounter.h"
#include "ThreadWatch.h"

using namespace patch_test;

namespace
{
	constexpr std::uint32_t region = 0x10000;
	constexpr std::uint32_t read_only_data = 0x40000040;   // MEM_READ | INITIALIZED_DATA
	constexpr std::uint32_t code = 0x60000020;             // MEM_EXECUTE | MEM_READ | CODE

	class FakeImage
	{
	public:
		FakeImage()
		{
			_locked_mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, region, nullptr);
			_open_mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_EXECUTE_READWRITE, 0, region, nullptr);
			_fill = static_cast<std::uint8_t*>(::MapViewOfFile(_locked_mapping, FILE_MAP_WRITE, 0, 0, region));
			// Two views side by side, near the game like its own sections.
			const auto game = reinterpret_cast<std::uintptr_t>(::GetModuleHandleW(nullptr));
			for (std::uintptr_t at = game + 0x20000000; _base == 0 && at < game + 0x60000000; at += 2 * region) {
				void* locked = ::MapViewOfFileEx(_locked_mapping, FILE_MAP_READ, 0, 0, region, reinterpret_cast<void*>(at));
				if (locked == nullptr) {
					continue;
				}
				if (::MapViewOfFileEx(_open_mapping, FILE_MAP_ALL_ACCESS | FILE_MAP_EXECUTE, 0, 0, region,
						reinterpret_cast<void*>(at + region)) == nullptr) {
					::UnmapViewOfFile(locked);
					continue;
				}
				_base = at;
			}
			EXPECT_NE(_base, 0u);
			// One read-only data section over both views, then code.
			_sections[0] = { 0, region + region / 2, read_only_data };
			_sections[1] = { region + region / 2, region / 2, code };
			_image = { _base, 2 * region, _sections, 2 };
		}

		// Bytes at an offset of the image, whichever view holds it.
		void put(std::uint32_t offset, const void* bytes, std::size_t count)
		{
			auto* to = offset < region ? _fill + offset : reinterpret_cast<std::uint8_t*>(_base + offset);
			std::memcpy(to, bytes, count);
		}
		template <class T>
		void put(std::uint32_t offset, const T& value)
		{
			put(offset, &value, sizeof(value));
		}

		std::uintptr_t at(std::uint32_t offset) const { return _base + offset; }

		// A type locator at `locator` and a table of `slots` pointers to the code section
		// after a pointer to it, at `table`.
		void table(std::uint32_t locator, std::uint32_t table, std::size_t slots)
		{
			const std::uint32_t fields[6] = { 1, 0, 0, 0, 0, locator };
			put(locator, fields, sizeof(fields));
			put(table - 8, at(locator));
			for (std::size_t i = 0; i < slots; ++i) {
				put(static_cast<std::uint32_t>(table + 8 * i), code_address(i));
			}
		}

		std::uintptr_t code_address(std::size_t i) const { return at(region + region / 2 + 0x800 + 16 * static_cast<std::uint32_t>(i)); }

		// The open view's pages read-only, as the game's data is.
		void seal()
		{
			DWORD old = 0;
			::VirtualProtect(reinterpret_cast<void*>(at(region)), region / 2, PAGE_READONLY, &old);
			::VirtualProtect(reinterpret_cast<void*>(at(region + region / 2)), region / 2, PAGE_EXECUTE_READ, &old);
		}

		const probe::BatchImage* image() const { return &_image; }

	private:
		HANDLE _locked_mapping = nullptr;
		HANDLE _open_mapping = nullptr;
		std::uint8_t* _fill = nullptr;
		std::uintptr_t _base = 0;
		probe::BatchSection _sections[2]{};
		probe::BatchImage _image{};
	};

	bool logged(const std::string& message)
	{
		const auto messages = vh::test::log_messages();
		return std::find(messages.begin(), messages.end(), message) != messages.end();
	}

	std::uintptr_t page_of(std::uintptr_t address)
	{
		SYSTEM_INFO info{};
		::GetSystemInfo(&info);
		return address - address % info.dwPageSize;
	}

	std::uintptr_t word_at(std::uintptr_t address)
	{
		std::uintptr_t value = 0;
		std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof(value));
		return value;
	}

	class PatchBatch : public testing::Test
	{
	protected:
		void SetUp() override
		{
			// The locked view's table, the open view's table, one across the two, and a
			// call in the code.
			fake.table(0x40, 0x108, 4);
			fake.table(region + 0x40, region + 0x108, 4);
			fake.table(region - 0x40, region - 0x10, 4);
			const auto site = region + region / 2 + 0x100;
			const auto call = rel32(0xE8, fake.at(site), fake.code_address(3));
			fake.put(site, call.data(), call.size());
			// A call whose displacement runs across a 16-byte boundary.
			const auto across = region + region / 2 + across_offset;
			const auto long_call = rel32(0xE8, fake.at(across), fake.code_address(4));
			fake.put(across, long_call.data(), long_call.size());
			fake.seal();
		}

		std::uintptr_t locked_table() const { return fake.at(0x108); }
		std::uintptr_t open_table() const { return fake.at(region + 0x108); }
		std::uintptr_t straddling_table() const { return fake.at(region - 0x10); }
		std::uintptr_t site() const { return fake.at(region + region / 2 + 0x100); }
		std::uintptr_t across_site() const { return fake.at(region + region / 2 + across_offset); }
		static constexpr std::uint32_t across_offset = 0x20D;

		LoadedProbe loaded;
		const Probe& probe = loaded.probe;
		FakeImage fake;
	};
}

TEST_F(PatchBatch, AUnitWithAPageThatCannotBeUnprotectedWritesNothingIsNamedAndTheRestIsWritten)
{
	vh::test::remove_log();
	std::uintptr_t locked_forward = 0;
	std::uintptr_t open_forward = 0;
	std::uintptr_t site_forward = 0;
	const auto thunk = fake.code_address(7);
	const probe::BatchPatch patches[] = {
		{ 0, 1, 11, 2, 0, locked_table(), fake.code_address(9), &locked_forward },
		{ 0, 2, 22, 1, 0, open_table(), fake.code_address(10), &open_forward },
		{ 1, 2, 33, 0x40, 0xE8, site(), thunk, &site_forward },
	};
	EXPECT_EQ(probe.commit_batch("bTest", patches, std::size(patches), fake.image()), 1u);

	// The locked table keeps its slot, and its unit left its forward pointer alone.
	EXPECT_EQ(word_at(locked_table() + 16), fake.code_address(2));
	EXPECT_EQ(locked_forward, 0u);
	// The other unit is written in full, each forward set from what it displaced.
	EXPECT_EQ(word_at(open_table() + 8), fake.code_address(10));
	EXPECT_EQ(open_forward, fake.code_address(1));
	EXPECT_EQ(bytes_at(site(), 5), rel32(0xE8, site(), thunk));
	EXPECT_EQ(site_forward, fake.code_address(3));
	// Every page has its protection back.
	EXPECT_EQ(query(open_table()).Protect, static_cast<DWORD>(PAGE_READONLY));
	EXPECT_EQ(query(site()).Protect, static_cast<DWORD>(PAGE_EXECUTE_READ));
	EXPECT_EQ(query(locked_table()).Protect, static_cast<DWORD>(PAGE_READONLY));

	EXPECT_TRUE(logged(fmt::format("bCacheEditorIDs skipped form class 1: Windows did not make the page at "
												   "0x{:X} writable (error 87). Nothing was changed there: editor IDs of "
												   "that class are not cached; the other classes are.",
		page_of(locked_table()))));
}

// A unit whose slots lie on two pages, one of which cannot be made writable, writes on
// neither: a class whose getter were swapped and its setter not would answer "" for
// every form.
TEST_F(PatchBatch, AUnitAcrossTwoPagesWritesNothingWhenOneOfThemCannotBeUnprotected)
{
	vh::test::remove_log();
	std::uintptr_t forwards[2] = {};
	const probe::BatchPatch patches[] = {
		{ 0, 3, 44, 1, 0, straddling_table(), fake.code_address(20), &forwards[0] },
		{ 0, 3, 45, 2, 0, straddling_table(), fake.code_address(21), &forwards[1] },
	};
	ASSERT_NE(page_of(straddling_table() + 8), page_of(straddling_table() + 16));
	EXPECT_EQ(probe.commit_batch("bTest", patches, std::size(patches), fake.image()), 0u);

	EXPECT_EQ(word_at(straddling_table() + 8), fake.code_address(1));
	EXPECT_EQ(word_at(straddling_table() + 16), fake.code_address(2));
	EXPECT_EQ(forwards[0], 0u);
	EXPECT_EQ(forwards[1], 0u);
	// The page that could be made writable has its protection back.
	EXPECT_EQ(query(straddling_table() + 16).Protect, static_cast<DWORD>(PAGE_READONLY));
	const auto messages = vh::test::log_messages();
	EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
				  [](const std::string& line) { return line.starts_with("bCacheEditorIDs skipped form class 3: "); }),
		1);
	EXPECT_TRUE(logged(fmt::format("bCacheEditorIDs skipped form class 3: Windows did not make the page at "
												   "0x{:X} writable (error 87). Nothing was changed there: editor IDs of "
												   "that class are not cached; the other classes are.",
		page_of(straddling_table()))));
}

TEST_F(PatchBatch, AUnitWithOnePlaceNotRecognisedWritesNothingAndIsNamed)
{
	vh::test::remove_log();
	std::uintptr_t slot_forward = 0;
	std::uintptr_t jump_forward = 0;
	std::uintptr_t other_forward = 0;
	// The site holds a call, not the jump this unit expects.
	const probe::BatchPatch patches[] = {
		{ 0, 5, 55, 1, 0, open_table(), fake.code_address(10), &slot_forward },
		{ 1, 5, 66, 0x40, 0xE9, site(), fake.code_address(7), &jump_forward },
		{ 0, 6, 77, 3, 0, open_table(), fake.code_address(11), &other_forward },
	};
	const auto before = bytes_at(site(), 5);
	EXPECT_EQ(probe.commit_batch("bTest", patches, std::size(patches), fake.image()), 1u);

	EXPECT_EQ(word_at(open_table() + 8), fake.code_address(1));
	EXPECT_EQ(bytes_at(site(), 5), before);
	EXPECT_EQ(slot_forward, 0u);
	EXPECT_EQ(jump_forward, 0u);
	EXPECT_EQ(word_at(open_table() + 24), fake.code_address(11));
	EXPECT_EQ(other_forward, fake.code_address(3));

	const auto messages = vh::test::log_messages();
	const auto refusal = std::find_if(messages.begin(), messages.end(),
		[](const std::string& line) { return line.starts_with("bCacheEditorIDs skipped form class 5: at ID 66 + 0x40 Varnhollow "
															  "expected a jump (E9) and found bytes E8 "); });
	EXPECT_NE(refusal, messages.end());
}

// The forward pointer is stored before the slot or site changes. Passing the slot (or
// the site's own bytes) as the forward location shows the order: stored first, the
// patch then overwrites it; stored after, the old value would be left there. (A batch
// rewrites only a site's displacement, so there the forward's first byte stays on the
// opcode.)
TEST_F(PatchBatch, ForwardPointersAreStoredBeforeTheirPatch)
{
	auto* block = static_cast<std::uint8_t*>(::VirtualAlloc(nullptr, 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
	ASSERT_NE(block, nullptr);
	auto* slot = reinterpret_cast<std::uintptr_t*>(block);
	*slot = address_of(&vh_patch_one);
	EXPECT_EQ(probe.swap_slot(address_of(slot), 0, address_of(&vh_patch_two), slot), address_of(&vh_patch_one));
	EXPECT_EQ(*slot, address_of(&vh_patch_two));

	const auto site = address_of(block + 0x100);
	const auto call = rel32(0xE8, site, site + 0x40);
	std::memcpy(block + 0x100, call.data(), call.size());
	EXPECT_EQ(probe.patch_rel32(site, 0xE9, site + 0x80, reinterpret_cast<std::uintptr_t*>(site)), site + 0x40);
	EXPECT_EQ(bytes_at(site, 5), rel32(0xE9, site, site + 0x80));
	::VirtualFree(block, 0, MEM_RELEASE);

	// The same through a batch, in the image's read-only table and code.
	const auto slot_address = open_table() + 16;
	const probe::BatchPatch patches[] = {
		{ 0, 1, 11, 2, 0, open_table(), fake.code_address(12), reinterpret_cast<std::uintptr_t*>(slot_address) },
		{ 1, 1, 22, 0x40, 0xE8, this->site(), fake.code_address(13), reinterpret_cast<std::uintptr_t*>(this->site()) },
	};
	EXPECT_EQ(probe.commit_batch("bTest", patches, std::size(patches), fake.image()), 1u);
	EXPECT_EQ(word_at(slot_address), fake.code_address(12));
	// The batch keeps the opcode it recognised and writes the displacement alone.
	EXPECT_EQ(displacement_at(this->site()), static_cast<std::int32_t>(fake.code_address(13) - this->site() - 5));
}

// A place that already leads into Varnhollow, its DLL or its trampoline, is Varnhollow's
// own work and not another mod's: a batch that finds one, where no unit of it took the
// place, leaves its unit off and never chains a replacement onto one of its own.
TEST_F(PatchBatch, APlaceThatLeadsIntoVarnhollowIsNotAnotherModsPatch)
{
	vh::test::remove_log();
	const auto in_dll = reinterpret_cast<std::uintptr_t>(loaded.host.module()) + 0x1000;
	const auto thunk = probe.make_thunk(fake.code_address(30));
	std::uintptr_t earlier[2] = {};
	const probe::BatchPatch first[] = {
		{ 0, 1, 11, 1, 0, open_table(), in_dll, &earlier[0] },
		{ 1, 1, 12, 0x100, 0xE8, site(), thunk, &earlier[1] },
	};
	ASSERT_EQ(probe.commit_batch("bTest", first, std::size(first), fake.image()), 1u);

	std::uintptr_t forwards[2] = {};
	const probe::BatchPatch second[] = {
		{ 0, 2, 21, 1, 0, open_table(), fake.code_address(31), &forwards[0] },
		{ 1, 3, 22, 0x100, 0xE8, site(), fake.code_address(32), &forwards[1] },
	};
	EXPECT_EQ(probe.commit_batch("bTest", second, std::size(second), fake.image()), 0u);
	EXPECT_EQ(word_at(open_table() + 8), in_dll);
	EXPECT_EQ(bytes_at(site(), 5), rel32(0xE8, site(), thunk));
	EXPECT_EQ(forwards[0], 0u);
	EXPECT_EQ(forwards[1], 0u);

	const std::string advice = " This game version or its Address Library is not one Varnhollow knows: check that the "
							   "Address Library file is the one for your game version, or look for a Varnhollow update.";
	const std::string class_off = ". Nothing was changed there: editor IDs of that class are not cached; the other classes are.";
	EXPECT_TRUE(logged(fmt::format("bCacheEditorIDs skipped form class 2: at table ID 21 slot 1 (+0x8) Varnhollow expected "
								   "the game's code or another mod's and found a pointer to 0x{:X} (Varnhollow's own code){}{}",
		in_dll, class_off, advice)));
	EXPECT_TRUE(logged(fmt::format("bCacheEditorIDs skipped form class 3: at ID 22 + 0x100 Varnhollow expected the game's "
								   "code or another mod's and found a call to 0x{:X} (Varnhollow's own code){}{}",
		thunk, class_off, advice)));
	const auto messages = vh::test::log_messages();
	EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
				  [](const std::string& line) { return line.find("another mod patched") != std::string::npos; }),
		0);
}

// The editor-ID cache hooks its 117 tables in one batch: each page that holds one of
// their slots changes protection once and is put back once, however many slots it holds.
TEST(PatchBatchInTheGame, TheCacheChangesEachPageOfItsTablesOnce)
{
	vh::test::HostOptions options;
	options.base_ini = "[Tweaks]\r\nbSkipJailOnPayFine = false\r\nbGrabWithoutStealing = false\r\n"
					   "bDontPickupReadBooks = false\r\nbDisableSpaceshipDockingIMOD = false\r\n";
	vh::test::StandInHost host(options);
	ASSERT_TRUE(host.load());
	ASSERT_TRUE(vh::test::count_protect_calls(host.module()));
	vh::test::reset_protect_calls();
	host.post_load();

	SYSTEM_INFO info{};
	::GetSystemInfo(&info);
	std::set<std::uintptr_t> pages;
	for (std::size_t position = 0; position < vh::test::form_table_count; ++position) {
		for (const std::size_t slot : { 76u, 77u, 78u }) {
			const auto address = reinterpret_cast<std::uintptr_t>(vh::test::form_tables::address(position)) + 8 * slot;
			ASSERT_NE(vh::test::form_tables::slot(position, slot), vh::test::form_tables::original(position, slot));
			pages.insert(address - address % info.dwPageSize);
		}
	}
	EXPECT_EQ(vh::test::protect_calls(), static_cast<int>(2 * pages.size()));
	vh::test::form_tables::restore();
}

// A displacement across a 16-byte boundary is written with every other thread stopped,
// none of them inside the instruction.
TEST_F(PatchBatch, ADisplacementAcrossSixteenBytesIsWrittenWithTheOtherThreadsStopped)
{
	ASSERT_EQ((across_site() + 1) / 16 + 1, (across_site() + 4) / 16);
	std::uintptr_t forward = 0;
	const probe::BatchPatch patches[] = { { 1, 4, 44, across_offset, 0xE8, across_site(), fake.code_address(8), &forward } };
	EXPECT_EQ(probe.commit_batch("bTest", patches, std::size(patches), fake.image()), 1u);
	EXPECT_EQ(bytes_at(across_site(), 5), rel32(0xE8, across_site(), fake.code_address(8)));
	EXPECT_EQ(forward, fake.code_address(4));
	EXPECT_EQ(query(across_site()).Protect, static_cast<DWORD>(PAGE_EXECUTE_READ));
}

namespace
{
	// A thread that never ran, made to stand on an instruction.
	class ThreadAt
	{
	public:
		explicit ThreadAt(std::uintptr_t instruction)
		{
			_thread = ::CreateThread(nullptr, 0, [](void*) -> DWORD { return 0; }, nullptr, CREATE_SUSPENDED, &_id);
			CONTEXT context{};
			context.ContextFlags = CONTEXT_CONTROL;
			_placed = _thread != nullptr && ::GetThreadContext(_thread, &context);
			context.Rip = instruction;
			_placed = _placed && ::SetThreadContext(_thread, &context);
		}
		~ThreadAt()
		{
			if (_thread != nullptr) {
				::TerminateThread(_thread, 0);
				::WaitForSingleObject(_thread, INFINITE);
				::CloseHandle(_thread);
			}
		}
		ThreadAt(const ThreadAt&) = delete;
		ThreadAt& operator=(const ThreadAt&) = delete;

		bool placed() const { return _placed; }
		DWORD id() const { return _id; }

		// Moves the thread, which stays stopped, to another instruction.
		bool move_to(std::uintptr_t instruction) const noexcept
		{
			CONTEXT context{};
			context.ContextFlags = CONTEXT_CONTROL;
			if (!::GetThreadContext(_thread, &context)) {
				return false;
			}
			context.Rip = instruction;
			return ::SetThreadContext(_thread, &context) != FALSE;
		}

	private:
		HANDLE _thread = nullptr;
		DWORD _id = 0;
		bool _placed = false;
	};

	DWORD WINAPI refuse_suspension(HANDLE)
	{
		::SetLastError(ERROR_ACCESS_DENIED);
		return static_cast<DWORD>(-1);
	}

	LONG NTAPI refuse_listing(HANDLE, HANDLE, ACCESS_MASK, ULONG, ULONG, PHANDLE)
	{
		return static_cast<LONG>(0xC0000022);   // STATUS_ACCESS_DENIED
	}

	// A thread stood on the first byte of an instruction is not inside it: it fetches the
	// new bytes when it resumes.
	struct LetGo
	{
		const ThreadAt* thread;
		std::uintptr_t to;
		std::int32_t after_tries;
		bool moved = false;
	};
}

TEST_F(PatchBatch, AThreadInsideTheBytesForTheFirstTriesIsWaitedForAndTheUnitGoesIn)
{
	const ThreadAt thread(across_site() + 2);
	ASSERT_TRUE(thread.placed());
	LetGo let_go{ &thread, across_site(), 3 };
	vh::test::ThreadWatch watch;
	watch.on_inside(
		[](void* context, std::int32_t attempt) noexcept {
			auto& go = *static_cast<LetGo*>(context);
			if (attempt + 1 == go.after_tries) {
				go.moved = go.thread->move_to(go.to);
			}
		},
		&let_go);
	probe.observe_stopped_threads(&vh::test::ThreadWatch::observe, &watch);
	std::uintptr_t forward = 0;
	const probe::BatchPatch patches[] = { { 1, 4, 44, across_offset, 0xE8, across_site(), fake.code_address(8), &forward } };
	const auto written = probe.commit_batch("bTest", patches, std::size(patches), fake.image());
	probe.observe_stopped_threads(nullptr, nullptr);

	EXPECT_TRUE(let_go.moved);
	EXPECT_EQ(watch.insides(), 3);
	EXPECT_EQ(watch.writes(), 1);
	EXPECT_EQ(watch.running(), 0);
	EXPECT_EQ(written, 1u);
	EXPECT_EQ(bytes_at(across_site(), 5), rel32(0xE8, across_site(), fake.code_address(8)));
	EXPECT_EQ(forward, fake.code_address(4));
}

// No listing of the threads, no write: every unit that changes code is refused, and the
// slots, which change with the threads running, still go in.
TEST_F(PatchBatch, ThreadsThatCannotBeListedStopEveryCodeWriteButNoSlot)
{
	vh::test::remove_log();
	void* const listing = vh::test::redirect_import(loaded.host.module(), "ntdll.dll", "NtGetNextThread",
		reinterpret_cast<void*>(&refuse_listing));
	ASSERT_NE(listing, nullptr);
	std::uintptr_t slot_forward = 0;
	std::uintptr_t site_forward = 0;
	const probe::BatchPatch patches[] = {
		{ 0, 4, 43, 3, 0, open_table(), fake.code_address(14), &slot_forward },
		{ 1, 5, 45, 0x100, 0xE8, site(), fake.code_address(9), &site_forward },
	};
	const auto before = bytes_at(site(), 5);
	const auto written = probe.commit_batch("bTest", patches, std::size(patches), fake.image());
	std::int32_t refusal = probe::written;
	const auto displaced = probe.patch_rel32(site(), 0xE8, fake.code_address(10), nullptr, &refusal);
	vh::test::redirect_import(loaded.host.module(), "ntdll.dll", "NtGetNextThread", listing);

	EXPECT_EQ(written, 1u);
	EXPECT_EQ(word_at(open_table() + 24), fake.code_address(14));
	EXPECT_EQ(bytes_at(site(), 5), before);
	EXPECT_EQ(site_forward, 0u);
	EXPECT_EQ(refusal, probe::thread_list);
	EXPECT_EQ(displaced, site() + 5 + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(displacement_at(site()))));
	EXPECT_TRUE(logged("bCacheEditorIDs skipped form class 5: the game's threads could not be listed to stop them for "
					   "the write (error 5). Nothing was changed there: editor IDs of that class are not cached; the "
					   "other classes are."));
}

TEST_F(PatchBatch, AUnitWhoseInstructionAThreadStandsInWritesNothingAndIsNamed)
{
	vh::test::remove_log();
	const ThreadAt thread(across_site() + 2);
	ASSERT_TRUE(thread.placed());
	std::uintptr_t slot_forward = 0;
	std::uintptr_t site_forward = 0;
	const probe::BatchPatch patches[] = {
		{ 0, 4, 43, 3, 0, open_table(), fake.code_address(14), &slot_forward },
		{ 1, 4, 44, across_offset, 0xE8, across_site(), fake.code_address(8), &site_forward },
	};
	const auto before = bytes_at(across_site(), 5);
	EXPECT_EQ(probe.commit_batch("bTest", patches, std::size(patches), fake.image()), 0u);

	EXPECT_EQ(bytes_at(across_site(), 5), before);
	EXPECT_EQ(word_at(open_table() + 24), fake.code_address(3));
	EXPECT_EQ(slot_forward, 0u);
	EXPECT_EQ(site_forward, 0u);
	EXPECT_EQ(query(across_site()).Protect, static_cast<DWORD>(PAGE_EXECUTE_READ));
	EXPECT_TRUE(logged(fmt::format("bCacheEditorIDs skipped form class 4: thread {} kept running inside the bytes at 0x{:X}. "
								   "Nothing was changed there: editor IDs of that class are not cached; the other classes are.",
		thread.id(), across_site())));
}

TEST_F(PatchBatch, AThreadThatCannotBeStoppedStopsEveryCodeWriteAndIsNamedForEachUnit)
{
	vh::test::remove_log();
	// One more thread for the write to stop: a program may have no other.
	std::atomic<bool> done{ false };
	std::thread waiting([&] {
		while (!done.load()) {
			::Sleep(1);
		}
	});
	void* const suspend = vh::test::redirect_import(loaded.host.module(), "kernel32.dll", "SuspendThread",
		reinterpret_cast<void*>(&refuse_suspension));
	ASSERT_NE(suspend, nullptr);
	std::uintptr_t across_forward = 0;
	std::uintptr_t near_forward = 0;
	const probe::BatchPatch patches[] = {
		{ 1, 4, 44, across_offset, 0xE8, across_site(), fake.code_address(8), &across_forward },
		{ 1, 5, 45, 0x100, 0xE8, site(), fake.code_address(9), &near_forward },
	};
	const auto across_before = bytes_at(across_site(), 5);
	const auto near_before = bytes_at(site(), 5);
	const auto written = probe.commit_batch("bTest", patches, std::size(patches), fake.image());
	vh::test::redirect_import(loaded.host.module(), "kernel32.dll", "SuspendThread", suspend);
	done = true;
	waiting.join();

	// Code changes only with every other thread stopped: neither unit wrote a byte.
	EXPECT_EQ(written, 0u);
	EXPECT_EQ(bytes_at(across_site(), 5), across_before);
	EXPECT_EQ(bytes_at(site(), 5), near_before);
	EXPECT_EQ(across_forward, 0u);
	EXPECT_EQ(near_forward, 0u);
	const auto messages = vh::test::log_messages();
	for (const auto* unit : { "4", "5" }) {
		const auto refusal = std::find_if(messages.begin(), messages.end(), [&](const std::string& line) {
			return line.starts_with(fmt::format("bCacheEditorIDs skipped form class {}: thread ", unit)) &&
				line.ends_with(" could not be stopped for the write (error 5). Nothing was changed there: editor IDs of that "
							   "class are not cached; the other classes are.");
		});
		EXPECT_NE(refusal, messages.end()) << "unit " << unit;
	}
}
