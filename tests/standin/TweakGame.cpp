/*
 * Plays the game's side of the tweaks: it logs what reaches each game function and answers with a
 * value the test has set. A test calls a helper here, which enters an assembly routine or reads a
 * slot of the player table, and control ends in one of the C functions at the bottom unless a
 * patch leads it elsewhere. Answers and records live in the single `tweak_game()` object, whose
 * mutex guards the records. The book functions also keep track of record locks, so the log shows
 * which calls were made under one.
 */
#include "TweakGame.h"

#include <cstring>
#include <stdexcept>

#include "GameIds.h"

// The game functions reached from the routines and the table of TweakRoutines.S.
extern "C"
{
	extern const std::uintptr_t vh_game_player_table[];

	std::uint64_t vh_game_pay_fine_by_call(void*, std::uint64_t, bool, bool);
	std::uint64_t vh_game_pay_fine_by_jump(void*, std::uint64_t, bool, bool);
	std::uint64_t vh_game_grab(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
	std::uintptr_t vh_game_apply_docking(const void*);
	// Labels inside the routines, declared as arrays so that the name itself yields the address of
	// the instruction.
	extern const char vh_game_pay_fine_by_call_site[];
	extern const char vh_game_pay_fine_by_jump_site[];
	extern const char vh_game_grab_site[];
	extern const char vh_game_apply_docking_site[];

	std::uint64_t vh_game_pay_fine(void* payer, std::uint64_t value, bool goToJail, bool flag);
	bool vh_game_pick_up(void* picker, void* reference, std::uint32_t value, bool flag);
	bool vh_game_steal_check(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d);
	std::uintptr_t vh_game_apply_modifier(const void* form);
	std::uint64_t vh_game_unused_slot();
}

namespace vh::test::game
{
	namespace
	{
		// Takes the game mutex, so a caller must not hold it already. The lock count is the one at
		// this moment: a lock, a query and an unlock log 0, 1 and 0, since the lock is logged
		// before it is taken and the unlock after it is dropped.
		void record_book_call(BookCallKind kind, const void* argument, std::uint64_t refcount = 0)
		{
			auto& game = tweak_game();
			const std::lock_guard guard(game.mutex);
			game.bookCalls.push_back({ kind, argument, game.locksHeld, refcount });
		}

		bool may_go_to_jail(void* payer, bool argument)
		{
			auto& game = tweak_game();
			const std::lock_guard guard(game.mutex);
			game.jailQueries.push_back({ payer, argument });
			return game.mayGoToJail;
		}

		bool exempt_query(const void* attached)
		{
			record_book_call(BookCallKind::exemptQuery, attached);
			return tweak_game().exemptAnswer;
		}

		// The lock publishes its record's sub-record while it is held.
		void lock_record(RecordLock* lock)
		{
			record_book_call(BookCallKind::lock, lock);
			// A wrong pointer is logged but changes nothing. The start of a fresh attached record,
			// passed instead of its lock at +0x20, fails here because it holds zeros where the tag
			// should be.
			if (lock == nullptr || lock->magic != RecordLock::tag) {
				return;
			}
			// Only the outermost lock publishes the sub-record; nested ones just raise the depth,
			// though each still adds to `locksHeld`.
			if (lock->depth++ == 0 && lock->owner != nullptr) {
				lock->owner->subRecord = lock->owner->subRecordWhileLocked;
			}
			const std::lock_guard guard(tweak_game().mutex);
			++tweak_game().locksHeld;
		}

		void unlock_record(RecordLock* lock)
		{
			// An unlock without a matching lock leaves the depth and `locksHeld` alone and shows
			// up only in the log.
			if (lock != nullptr && lock->magic == RecordLock::tag && lock->depth > 0) {
				if (--lock->depth == 0 && lock->owner != nullptr) {
					lock->owner->subRecord = nullptr;
				}
				const std::lock_guard guard(tweak_game().mutex);
				--tweak_game().locksHeld;
			}
			// Stands outside the block above because the guard there must have let go of the mutex
			// that this call takes.
			record_book_call(BookCallKind::unlock, lock);
		}

		std::int32_t value_query(const void* reference)
		{
			record_book_call(BookCallKind::valueQuery, reference);
			return tweak_game().valueAnswer;
		}

		// Drops a counted pointer, as the game's release does.
		void release_form(Form* form)
		{
			// Read before the decrement, so the log holds the count that was found: a form with 3
			// references logs 3 and is left with 2. A null form logs 0. Nothing is freed here.
			const auto count = form != nullptr ? form->refcount : 0;
			record_book_call(BookCallKind::release, form, count);
			if (form != nullptr) {
				--form->refcount;
			}
		}

		const GameId player_table_id{ 452447, vh_game_player_table };
		const GameId pay_fine_by_call_id{ 66511, reinterpret_cast<const void*>(&vh_game_pay_fine_by_call) };
		const GameId pay_fine_by_jump_id{ 117940, reinterpret_cast<const void*>(&vh_game_pay_fine_by_jump) };
		const GameId grab_id{ 102774, reinterpret_cast<const void*>(&vh_game_grab) };
		const GameId apply_docking_id{ 74695, reinterpret_cast<const void*>(&vh_game_apply_docking) };
		const GameId may_go_to_jail_id{ 63482, reinterpret_cast<const void*>(&may_go_to_jail) };
		const GameId exempt_query_id{ 45044, reinterpret_cast<const void*>(&exempt_query) };
		const GameId lock_id{ 123862, reinterpret_cast<const void*>(&lock_record) };
		const GameId unlock_id{ 36021, reinterpret_cast<const void*>(&unlock_record) };
		const GameId value_query_id{ 64271, reinterpret_cast<const void*>(&value_query) };
		const GameId release_id{ 38742, reinterpret_cast<const void*>(&release_form) };

		template <class F>
		std::uintptr_t address_of(F* f)
		{
			return reinterpret_cast<std::uintptr_t>(f);
		}
	}

	std::string to_string(BookCallKind kind)
	{
		switch (kind) {
		case BookCallKind::exemptQuery:
			return "45044";
		case BookCallKind::lock:
			return "lock";
		case BookCallKind::unlock:
			return "unlock";
		case BookCallKind::valueQuery:
			return "64271";
		case BookCallKind::release:
			return "38742";
		}
		return "?";
	}

	// Call it when no record lock is held: `locksHeld` goes back to 0, but the depth inside each
	// scene's lock stays, and a later unlock would take the number to -1.
	void TweakGame::reset()
	{
		const std::lock_guard guard(mutex);
		fineResult = default_fine_result;
		mayGoToJail = false;
		pickUpResult = false;
		stealCheckResult = false;
		exemptAnswer = false;
		valueAnswer = 0;
		modifierResult = default_modifier_result;
		fineCalls.clear();
		jailQueries.clear();
		pickUpCalls.clear();
		stealChecks.clear();
		bookCalls.clear();
		modifierCalls.clear();
		unusedSlotCalls = 0;
		locksHeld = 0;
	}

	TweakGame& tweak_game()
	{
		static TweakGame game;
		return game;
	}

	// The scene points into itself, so it lives on the heap and must not be copied or moved; the
	// reference is good only as long as the scene is.
	std::unique_ptr<BookScene> make_book_reference(const BookSetup& setup)
	{
		auto scene = std::make_unique<BookScene>();
		scene->base.formID = 0x0001'B00C;
		scene->base.formType = setup.formType;
		scene->base.bookFlags = setup.bookFlags;
		scene->base.refcount = setup.refcount;
		scene->subRecord.flags = setup.subRecordFlags;
		scene->attached.lock.owner = &scene->attached;
		// Kept aside, not in `subRecord`, which stays null until `lock_record` copies this pointer
		// over.
		scene->attached.subRecordWhileLocked = setup.subRecord ? &scene->subRecord : nullptr;
		scene->reference.baseObject = setup.base ? &scene->base : nullptr;
		scene->reference.attached = setup.attached ? &scene->attached : nullptr;
		return scene;
	}

	std::unique_ptr<Form> make_form(std::uint32_t formID)
	{
		auto form = std::make_unique<Form>();
		// With FormID 0x1234, a 64-bit read at 0x28 gives 0x004DFFFF00001234, so a reader that
		// takes more than 32 bits gets a visibly wrong ID.
		std::memset(form->pad10, 0xEE, sizeof(form->pad10));
		std::memset(form->pad2C, 0xFF, sizeof(form->pad2C));
		form->formID = formID;
		form->formType = 0x4D;
		return form;
	}

	const std::uintptr_t* player_table()
	{
		return vh_game_player_table;
	}

	std::uintptr_t player_table_slot(std::size_t index)
	{
		// The array is declared const, so without volatile the compiler could reuse an earlier
		// value and miss a swapped slot. The index is not checked and must be below
		// `player_table_slots`.
		return static_cast<const volatile std::uintptr_t*>(vh_game_player_table)[index];
	}

	std::uint64_t pay_fine_through_table(void* payer, std::uint64_t value, bool goToJail, bool flag)
	{
		return reinterpret_cast<PayFineFunction*>(player_table_slot(pay_fine_slot))(payer, value, goToJail, flag);
	}

	bool pick_up_through_table(void* picker, void* reference, std::uint32_t value, bool flag)
	{
		return reinterpret_cast<PickUpFunction*>(player_table_slot(pick_up_slot))(picker, reference, value, flag);
	}

	std::uint64_t pay_fine(FineRoute route, void* payer, std::uint64_t value, bool goToJail, bool flag)
	{
		switch (route) {
		case FineRoute::table:
			return pay_fine_through_table(payer, value, goToJail, flag);
		case FineRoute::call:
			return pay_fine_by_call(payer, value, goToJail, flag);
		case FineRoute::jump:
			return pay_fine_by_jump(payer, value, goToJail, flag);
		}
		throw std::out_of_range("no such route");
	}

	std::uint64_t pay_fine_by_call(void* payer, std::uint64_t value, bool goToJail, bool flag)
	{
		return vh_game_pay_fine_by_call(payer, value, goToJail, flag);
	}

	std::uint64_t pay_fine_by_jump(void* payer, std::uint64_t value, bool goToJail, bool flag)
	{
		return vh_game_pay_fine_by_jump(payer, value, goToJail, flag);
	}

	bool grab(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d)
	{
		// The routine returns the answer zero-extended; anything but 0 or 1 is a fault.
		const auto answer = vh_game_grab(a, b, c, d);
		// A byte of 2 throws here, where a plain conversion to bool would pass it as true.
		if (answer > 1) {
			throw std::runtime_error("grab routine received a non-boolean answer");
		}
		return answer == 1;
	}

	std::uintptr_t apply_docking_modifier(const void* form)
	{
		return vh_game_apply_docking(form);
	}

	// These addresses come from the linker, not from the slots or instructions, so they stay the
	// same after a patch.
	std::uintptr_t original_pay_fine() { return address_of(&vh_game_pay_fine); }

	std::uintptr_t original_pick_up() { return address_of(&vh_game_pick_up); }
	std::uintptr_t original_steal_check() { return address_of(&vh_game_steal_check); }
	std::uintptr_t original_apply_modifier() { return address_of(&vh_game_apply_modifier); }

	const std::vector<PatchSite>& patch_sites()
	{
		// Each site gives its address twice, as routine start plus offset and as the assembly's
		// own label, so a test can compare the two.
		static const std::vector<PatchSite> sites{
			{ "pay fine call", 66511, 0xB9, 0xE8, address_of(&vh_game_pay_fine_by_call) + 0xB9,
				reinterpret_cast<std::uintptr_t>(vh_game_pay_fine_by_call_site), address_of(&vh_game_pay_fine) },
			{ "pay fine jump", 117940, 0x10, 0xE9, address_of(&vh_game_pay_fine_by_jump) + 0x10,
				reinterpret_cast<std::uintptr_t>(vh_game_pay_fine_by_jump_site), address_of(&vh_game_pay_fine) },
			{ "steal check call", 102774, 0x3CB, 0xE8, address_of(&vh_game_grab) + 0x3CB,
				reinterpret_cast<std::uintptr_t>(vh_game_grab_site), address_of(&vh_game_steal_check) },
			{ "modifier call", 74695, 0x261, 0xE8, address_of(&vh_game_apply_docking) + 0x261,
				reinterpret_cast<std::uintptr_t>(vh_game_apply_docking_site), address_of(&vh_game_apply_modifier) },
		};
		return sites;
	}

	const PatchSite& patch_site(std::uint64_t function)
	{
		// The IDs in the list are distinct, so the first match is the only one. The player table's
		// ID has no site and ends in the exception.
		for (const auto& site : patch_sites()) {
			if (site.function == function) {
				return site;
			}
		}
		throw std::out_of_range("no stand-in patch site for this ID");
	}

	std::uintptr_t rel32_target(std::uintptr_t site)
	{
		// The signed displacement follows the one-byte opcode and counts from the end of the
		// 5-byte instruction: at site 0x1000, a displacement of -0x20 leads to 0xFE5. It may be
		// unaligned, hence the memcpy. The opcode is not checked.
		std::int32_t displacement = 0;
		std::memcpy(&displacement, reinterpret_cast<const void*>(site + 1), sizeof(displacement));
		return site + 5 + static_cast<std::intptr_t>(displacement);
	}
}

// C linkage keeps these names unmangled, so the assembly can refer to them.
extern "C"
{
	// The game's fine payment, whichever route reached it.
	std::uint64_t vh_game_pay_fine(void* payer, std::uint64_t value, bool goToJail, bool flag)
	{
		auto& game = vh::test::game::tweak_game();
		const std::lock_guard guard(game.mutex);
		game.fineCalls.push_back({ payer, value, goToJail, flag });
		return game.fineResult;
	}

	bool vh_game_pick_up(void* picker, void* reference, std::uint32_t value, bool flag)
	{
		auto& game = vh::test::game::tweak_game();
		const std::lock_guard guard(game.mutex);
		game.pickUpCalls.push_back({ picker, reference, value, flag });
		return game.pickUpResult;
	}

	bool vh_game_steal_check(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d)
	{
		auto& game = vh::test::game::tweak_game();
		const std::lock_guard guard(game.mutex);
		game.stealChecks.push_back({ { a, b, c, d } });
		return game.stealCheckResult;
	}

	std::uintptr_t vh_game_apply_modifier(const void* form)
	{
		auto& game = vh::test::game::tweak_game();
		const std::lock_guard guard(game.mutex);
		// Only the pointer is stored and nothing is read through it, so the form's contents do not
		// matter here.
		game.modifierCalls.push_back(form);
		return game.modifierResult;
	}

	std::uint64_t vh_game_unused_slot()
	{
		auto& game = vh::test::game::tweak_game();
		const std::lock_guard guard(game.mutex);
		// Just a count, with no arguments read: under Win64 the caller cleans up, so this function
		// can stand in a slot of a different signature.
		++game.unusedSlotCalls;
		return 0;
	}
}
