#pragma once
// The stand-in game pieces that the four gameplay tweaks touch, registered under their
// real Address Library IDs:
//
//   452447  the player's virtual table, read-only, 360 slots; slot 330 pays a fine,
//           slot 346 picks a reference up
//   66511   a routine that pays a fine through a 5-byte call (E8) at +0xB9
//   117940  a routine that tail-jumps (E9) into the fine payment at +0x10
//
// As in the game, the three routes into the fine payment (slot 330, the call, the jump)
// all reach one game function.
//   102774  the grab routine: calls the steal check (E8) at +0x3CB and returns the
//           one-byte answer it received
//   74695   a routine that applies an image-space modifier (E8 at +0x261) to its form
//           argument and returns the result
//   63482, 45044, 123862, 36021, 64271, 38742  the game functions the tweaks call
//
// The routines are assembly (TweakRoutines.S), so the call sites sit at exact offsets
// and hand their arguments on under the Win64 convention as the game's do. Every game
// function records its calls and gives an answer a test can set in `tweak_game()`.
//
// The object layouts below are the game's as far as the tweaks read them; they are
// written from the game's offsets, not from the plugin's own constants, so a wrong
// constant in the plugin shows up as a wrong answer.
//
// Game functions may be called from any thread; a test reads the records once the
// calls it made have returned.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vh::test::game
{
	// A form: base object, book or image-space modifier.
	struct Form
	{
		void* vtable = nullptr;             // 0x00
		std::uint64_t refcount = 0;         // 0x08
		std::uint8_t pad10[0x18]{};
		std::uint32_t formID = 0;           // 0x28
		std::uint8_t pad2C[2]{};
		std::uint8_t formType = 0;          // 0x2E; 0x23 is a book
		std::uint8_t pad2F[0x210 - 0x2F]{};
		std::uint8_t bookFlags = 0;         // 0x210; 0x08 read; 0x01, 0x04, 0x10 exempt
		std::uint8_t pad211[7]{};
	};
	static_assert(offsetof(Form, refcount) == 0x08);
	static_assert(offsetof(Form, formID) == 0x28);
	static_assert(offsetof(Form, formType) == 0x2E);
	static_assert(offsetof(Form, bookFlags) == 0x210);

	inline constexpr std::uint8_t book_type = 0x23;
	inline constexpr std::uint8_t book_read = 0x08;

	struct SubRecord
	{
		std::uint8_t pad00[0x10]{};
		std::uint8_t flags = 0;             // 0x10; 0x01 exempts the book
		std::uint8_t pad11[7]{};
	};
	static_assert(offsetof(SubRecord, flags) == 0x10);

	struct AttachedRecord;

	// The lock inside an attached record. The stand-in publishes the record's sub-record
	// pointer only while the lock is held, as a record whose sub-record may be replaced
	// by another thread would: a reader that does not lock sees null.
	struct RecordLock
	{
		static constexpr std::uint32_t tag = 0x4B434F4C;
		std::uint32_t magic = tag;
		std::int32_t depth = 0;
		AttachedRecord* owner = nullptr;
	};

	struct AttachedRecord
	{
		std::uint8_t pad00[0x18]{};
		SubRecord* subRecord = nullptr;     // 0x18; set only while `lock` is held
		RecordLock lock;                    // 0x20
		SubRecord* subRecordWhileLocked = nullptr;
	};
	static_assert(offsetof(AttachedRecord, subRecord) == 0x18);
	static_assert(offsetof(AttachedRecord, lock) == 0x20);

	struct Reference
	{
		std::uint8_t pad00[0x98]{};
		Form* baseObject = nullptr;         // 0x98
		std::uint8_t padA0[0xC8 - 0xA0]{};
		AttachedRecord* attached = nullptr; // 0xC8
	};
	static_assert(offsetof(Reference, baseObject) == 0x98);
	static_assert(offsetof(Reference, attached) == 0xC8);

	// A reference to a book, with the objects it points at.
	struct BookSetup
	{
		bool base = true;                   // false: the reference has no base object
		std::uint8_t formType = book_type;
		std::uint8_t bookFlags = book_read;
		bool attached = true;               // false: no attached record
		bool subRecord = true;              // false: the attached record has no sub-record
		std::uint8_t subRecordFlags = 0;
		std::uint64_t refcount = 3;
	};

	struct BookScene
	{
		Form base;
		SubRecord subRecord;
		AttachedRecord attached;
		Reference reference;
	};

	std::unique_ptr<BookScene> make_book_reference(const BookSetup& setup);

	// A form with this FormID, its neighbouring bytes set so that a wider read shows.
	std::unique_ptr<Form> make_form(std::uint32_t formID);

	struct FineCall
	{
		void* payer;
		std::uint64_t value;
		bool goToJail;
		bool flag;
	};

	struct JailQuery
	{
		void* payer;
		bool argument;
	};

	struct PickUpCall
	{
		void* picker;
		void* reference;
		std::uint32_t value;
		bool flag;
	};

	struct StealCheckCall
	{
		std::uint64_t arguments[4];
	};

	// The game functions of the read-book test, in the order they were called.
	enum class BookCallKind
	{
		exemptQuery,   // 45044 (attached record)
		lock,          // 123862 (lock)
		unlock,        // 36021 (lock)
		valueQuery,    // 64271 (reference)
		release,       // 38742 (base object)
	};

	struct BookCall
	{
		BookCallKind kind;
		const void* argument;
		int locksHeld;             // record locks held by anyone at the time of the call
		std::uint64_t refcount;    // release only: the count it found
	};

	std::string to_string(BookCallKind kind);

	inline constexpr std::uint64_t default_fine_result = 0xF1CE'0000'0000'0001;
	inline constexpr std::uintptr_t default_modifier_result = 0x1D0D'0000'0000'0001;

	struct TweakGame
	{
		// Answers.
		std::uint64_t fineResult = default_fine_result;
		bool mayGoToJail = false;          // 63482
		bool pickUpResult = false;         // slot 346
		bool stealCheckResult = false;     // the call in 102774
		bool exemptAnswer = false;         // 45044
		std::int32_t valueAnswer = 0;      // 64271
		std::uintptr_t modifierResult = default_modifier_result;

		// Records.
		std::vector<FineCall> fineCalls;
		std::vector<JailQuery> jailQueries;
		std::vector<PickUpCall> pickUpCalls;
		std::vector<StealCheckCall> stealChecks;
		std::vector<BookCall> bookCalls;
		std::vector<const void*> modifierCalls;
		int unusedSlotCalls = 0;
		int locksHeld = 0;

		std::mutex mutex;

		// Default answers, no records.
		void reset();
	};

	TweakGame& tweak_game();

	// Signatures of the game's functions and routines.
	using PayFineFunction = std::uint64_t(void* payer, std::uint64_t value, bool goToJail, bool flag);
	using PickUpFunction = bool(void* picker, void* reference, std::uint32_t value, bool flag);
	using GrabFunction = std::uint64_t(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
	using ApplyModifierFunction = std::uintptr_t(const void* form);

	inline constexpr std::size_t player_table_slots = 360;
	inline constexpr std::size_t pay_fine_slot = 330;
	inline constexpr std::size_t pick_up_slot = 346;

	// The table as the game holds it; its slots change only when the plugin swaps them.
	const std::uintptr_t* player_table();
	std::uintptr_t player_table_slot(std::size_t index);   // read at the time of the call

	// Calls through the table's current slot, as the game's virtual calls do.
	std::uint64_t pay_fine_through_table(void* payer, std::uint64_t value, bool goToJail, bool flag);
	bool pick_up_through_table(void* picker, void* reference, std::uint32_t value, bool flag);

	// The three routes into the fine payment, as a test names them.
	enum class FineRoute
	{
		table,  // the virtual call through slot 330
		call,   // the routine with the call (66511)
		jump,   // the routine with the tail jump (117940)
	};

	std::uint64_t pay_fine(FineRoute route, void* payer, std::uint64_t value, bool goToJail, bool flag);

	// The routines with patched instructions, called from their start.
	std::uint64_t pay_fine_by_call(void* payer, std::uint64_t value, bool goToJail, bool flag);   // 66511
	std::uint64_t pay_fine_by_jump(void* payer, std::uint64_t value, bool goToJail, bool flag);   // 117940
	bool grab(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d);                // 102774
	std::uintptr_t apply_docking_modifier(const void* form);                                     // 74695

	// The game's own functions that the slots and instructions held before any patch:
	// slot 330, the call in 66511 and the jump in 117940 all lead to the fine payment.
	std::uintptr_t original_pay_fine();
	std::uintptr_t original_pick_up();
	std::uintptr_t original_steal_check();
	std::uintptr_t original_apply_modifier();

	// A 5-byte relative call or jump in one of the routines.
	struct PatchSite
	{
		const char* name;
		std::uint64_t function;        // Address Library ID
		std::ptrdiff_t offset;
		std::uint8_t opcode;
		std::uintptr_t address;        // routine start + offset
		std::uintptr_t label;          // where the assembly put the instruction
		std::uintptr_t originalTarget;
	};

	const std::vector<PatchSite>& patch_sites();
	const PatchSite& patch_site(std::uint64_t function);

	// The target of the rel32 instruction at `site`: site + 5 + displacement.
	std::uintptr_t rel32_target(std::uintptr_t site);
}
