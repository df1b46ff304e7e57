// Exports of the probe build through which the relocation, trampoline and hook-store
// tests reach the plugin's own primitives. Never part of the shipped plugin.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "REL/CodeWrite.h"
#include "REL/HookStore.h"
#include "REL/PatchBatch.h"
#include "REL/PatchCheck.h"
#include "REL/PatchMath.h"
#include "REL/Relocation.h"
#include "REL/Trampoline.h"
#include "include/ProbeREL.h"

// Turns flat C calls with integers, raw pointers and caller-owned buffers into calls on the
// plugin's relocation, trampoline, hook-store and batch-patching code. Trampoline calls pass
// through one helper that maps a null handle to the default trampoline, and text goes back through
// a bounded copy. Fake hooks append to one shared event string as they run, so a caller adds
// hooks, enqueues them, lets the plugin act and then reads the string to check the order. Batch
// patches arrive as one flat array, which is regrouped into units before it is committed.
#define PROBE_EXPORT extern "C" __declspec(dllexport)

namespace
{
	// Takes a const pointer and casts the const away so that the read-only and the modifying
	// exports can share it. A non-null handle must come from VarnhollowProbe_NewTrampoline, since
	// the cast is unchecked.
	REL::Trampoline& trampoline_at(const void* trampoline)
	{
		return trampoline == nullptr ? REL::default_trampoline() : *static_cast<REL::Trampoline*>(const_cast<void*>(trampoline));
	}

	void copy_text(const std::string& from, char* text, std::uint64_t size)
	{
		// With size 0 there is no room even for the terminator, and size - 1 below would wrap to a
		// huge count.
		if (size == 0) {
			return;
		}
		// Longer text is cut to leave room for the terminator: 10 characters into a buffer of 8
		// copy 7 and put the null at index 7.
		const std::size_t count = std::min<std::size_t>(from.size(), static_cast<std::size_t>(size - 1));
		std::memcpy(text, from.data(), count);
		text[count] = '\0';
	}

	// The tests keep forward pointers as plain words; the plugin stores them as atomics
	// of the same size and layout.
	template <class T>
	std::atomic<T>* as_atomic(T* location)
	{
		// The cast below relies on this: a lock-free atomic of equal size can stand in for the
		// caller's plain word. A null location stays null.
		static_assert(sizeof(std::atomic<T>) == sizeof(T) && std::atomic<T>::is_always_lock_free);
		return reinterpret_cast<std::atomic<T>*>(location);
	}

	std::string& hook_events()
	{
		// Grows for as long as the module stays loaded; nothing here clears it, so a reader gets
		// the events from the start.
		static std::string events;
		return events;
	}

	// Reports the state and size given at construction unchanged, and records install and
	// post_init as text such as "install 3;" instead of patching anything.
	class FakeHook final : public REL::QueuedHook
	{
	public:
		FakeHook(std::uint32_t id, std::uint32_t state, std::uint64_t size) : _id(id), _state(state), _size(size) {}

		void install() override { hook_events() += "install " + std::to_string(_id) + ";"; }
		std::uint32_t state() const override { return _state; }
		std::uint64_t trampoline_size() const override { return _size; }
		void post_init() override { hook_events() += "post_init " + std::to_string(_id) + ";"; }

	private:
		std::uint32_t _id;
		std::uint32_t _state;
		std::uint64_t _size;
	};

	// Owns the fake hooks, because the hook store is handed plain pointers. Growing the vector
	// moves the owners, not the hooks, so those pointers stay valid.
	std::vector<std::unique_ptr<FakeHook>>& fake_hooks()
	{
		static std::vector<std::unique_ptr<FakeHook>> hooks;
		return hooks;
	}
}

PROBE_EXPORT std::uintptr_t VarnhollowProbe_IdAddress(std::uint64_t id, std::int64_t displacement)
{
	return REL::id_address(id, static_cast<std::ptrdiff_t>(displacement));
}

namespace
{
	std::int32_t refusal_code(const std::optional<REL::check::WriteRefusal>& refusal)
	{
		return refusal ? static_cast<std::int32_t>(refusal->reason) : probe::written;
	}

	template <class T>
	T reported(const REL::Patched<T>& patched, std::int32_t* refusal)
	{
		if (refusal != nullptr) {
			*refusal = refusal_code(patched.refusal);
		}
		return patched.displaced;
	}
}

PROBE_EXPORT std::int32_t VarnhollowProbe_GuardedWrite(std::uintptr_t destination, const void* source, std::uint64_t count)
{
	return refusal_code(REL::guarded_write(destination, source, static_cast<std::size_t>(count)));
}

PROBE_EXPORT std::uintptr_t VarnhollowProbe_SwapSlot(std::uintptr_t table, std::uint64_t index, std::uintptr_t replacement,
	std::uintptr_t* forward, std::int32_t* refusal)
{
	if (forward == nullptr) {
		return reported(REL::swap_table_slot(table, static_cast<std::size_t>(index), replacement), refusal);
	}
	return reported(REL::swap_table_slot(table, static_cast<std::size_t>(index), replacement, as_atomic(forward)), refusal);
}

PROBE_EXPORT auto VarnhollowProbe_SwapSlotTyped(std::uintptr_t table, std::uint64_t index, int (*replacement)(), int (**forward)())
	-> int (*)()
{
	return REL::swap_table_slot(table, static_cast<std::size_t>(index), replacement, as_atomic(forward)).displaced;
}

PROBE_EXPORT std::uintptr_t VarnhollowProbe_PatchRel32(std::uintptr_t site, std::uint8_t opcode, std::uintptr_t target,
	std::uintptr_t* forward, std::int32_t* refusal)
{
	if (forward == nullptr) {
		return reported(REL::patch_rel32(site, opcode, target), refusal);
	}
	return reported(REL::patch_rel32(site, opcode, target, as_atomic(forward)), refusal);
}

PROBE_EXPORT void VarnhollowProbe_ObserveStoppedThreads(probe::StoppedObserver observer, void* context)
{
	REL::Impl::observe_stopped_threads(observer, context);
}

PROBE_EXPORT void VarnhollowProbe_StandStill(std::uint64_t* stops, std::uint64_t* ticks)
{
	const auto record = REL::Impl::stand_still();
	*stops = record.stops;
	*ticks = record.ticks;
}

namespace
{
	// A feature's entry in the list of places, made from the caller's patches: a unit per
	// form class, a forward pointer wherever the caller gave one.
	struct PreparedBatch
	{
		Game::FeaturePatches places;
		std::vector<probe::BatchPatch> patches;
	};

	PreparedBatch* prepare(const char* feature, const probe::BatchPatch* patches, std::uint64_t count)
	{
		auto* prepared = new PreparedBatch{ .places = { .key = feature, .per_form_class = true },
			.patches = { patches, patches + count } };
		for (std::uint64_t i = 0; i < count; ++i) {
			const auto& patch = patches[i];
			if (i == 0 || patch.unit != patches[i - 1].unit) {
				prepared->places.units.push_back({ .form_class = patch.unit });
			}
			using enum Game::Patch::Kind;
			prepared->places.units.back().patches.push_back({ .kind = patch.kind == 0 ? slot : (patch.opcode == 0xE9 ? jump : call),
				.id = patch.id, .place = static_cast<std::ptrdiff_t>(patch.place),
				.forward = patch.forward != nullptr ? Game::Patch::Forward::kept : Game::Patch::Forward::none });
		}
		return prepared;
	}

	std::uint64_t commit(const PreparedBatch& prepared, const probe::BatchImage* image)
	{
		const auto& patches = prepared.patches;
		std::vector<std::uintptr_t> addresses;
		addresses.reserve(patches.size());
		for (const auto& patch : patches) {
			addresses.push_back(patch.address);
		}
		REL::PatchBatch batch(prepared.places, std::move(addresses));
		for (std::size_t i = 0, unit = 0, index = 0; i < patches.size(); ++i, ++index) {
			if (i > 0 && patches[i].unit != patches[i - 1].unit) {
				++unit;
				index = 0;
			}
			batch.hook(unit, index, patches[i].value, as_atomic(patches[i].forward));
		}
		// Each probe batch takes its places afresh, so that a test or a benchmark may write
		// the same places again.
		REL::check::Claims claims;
		if (image == nullptr) {
			return batch.commit(REL::game_image(), claims);
		}
		REL::check::GameImage custom;
		custom.base = image->base;
		custom.layout.image_size = image->size;
		for (std::uint64_t i = 0; i < image->section_count; ++i) {
			const auto& section = image->sections[i];
			custom.layout.sections.push_back({ .name = ".s" + std::to_string(i), .rva = section.offset, .size = section.size,
				.characteristics = section.characteristics });
		}
		custom.read = [](std::uint64_t address, std::span<std::uint8_t> out) {
			std::memcpy(out.data(), reinterpret_cast<const void*>(address), out.size());
		};
		custom.own_code = REL::game_image().own_code;
		return batch.commit(custom, claims);
	}
}

PROBE_EXPORT std::uint64_t VarnhollowProbe_CommitBatch(const char* feature, const probe::BatchPatch* patches,
	std::uint64_t count, const probe::BatchImage* image)
{
	const std::unique_ptr<PreparedBatch> prepared(prepare(feature, patches, count));
	return commit(*prepared, image);
}

PROBE_EXPORT void* VarnhollowProbe_PrepareBatch(const char* feature, const probe::BatchPatch* patches, std::uint64_t count)
{
	return prepare(feature, patches, count);
}

PROBE_EXPORT std::uint64_t VarnhollowProbe_CommitPrepared(const void* prepared, const probe::BatchImage* image)
{
	return commit(*static_cast<const PreparedBatch*>(prepared), image);
}

PROBE_EXPORT void VarnhollowProbe_FreeBatch(void* prepared)
{
	delete static_cast<PreparedBatch*>(prepared);
}

PROBE_EXPORT void* VarnhollowProbe_NewTrampoline(const char* name)
{
	return new REL::Trampoline(name);
}

PROBE_EXPORT void VarnhollowProbe_DeleteTrampoline(void* trampoline)
{
	// Deletes inside the module that allocated the object. A null pointer does nothing here; it
	// does not select the default trampoline.
	delete static_cast<REL::Trampoline*>(trampoline);
}

PROBE_EXPORT void VarnhollowProbe_CreateTrampoline(void* trampoline, std::uint64_t size)
{
	trampoline_at(trampoline).create(static_cast<std::size_t>(size));
}

PROBE_EXPORT void VarnhollowProbe_TrampolineState(const void* trampoline, probe::TrampolineState* state)
{
	const auto& t = trampoline_at(trampoline);
	*state = { reinterpret_cast<std::uintptr_t>(t.block()), t.capacity(), t.used() };
}

PROBE_EXPORT std::uintptr_t VarnhollowProbe_MakeThunk(void* trampoline, std::uintptr_t destination)
{
	return reinterpret_cast<std::uintptr_t>(trampoline_at(trampoline).make_thunk(destination));
}

PROBE_EXPORT void VarnhollowProbe_TrampolineStats(const void* trampoline, char* text, std::uint64_t size)
{
	const auto& t = trampoline_at(trampoline);
	copy_text(REL::trampoline_stats(t.name(), t.used(), t.capacity()), text, size);
}

PROBE_EXPORT void* VarnhollowProbe_AllocTrampoline(std::uint64_t size, std::uintptr_t target)
{
	// Hands back the raw block without attaching it to a trampoline, so no trampoline's destructor
	// will free it.
	return REL::Impl::AllocTrampoline(static_cast<std::size_t>(size), target);
}

PROBE_EXPORT void VarnhollowProbe_SetLogLevel(int level)
{
	const auto logger = spdlog::default_logger();
	logger->set_level(static_cast<spdlog::level::level_enum>(level));
	// Flushing at the same level as logging puts each accepted line in the file at once, where a
	// test can read it. Level 1 is spdlog's debug.
	logger->flush_on(static_cast<spdlog::level::level_enum>(level));
}

PROBE_EXPORT void VarnhollowProbe_AddHook(std::uint32_t id, std::uint32_t state, std::uint64_t trampoline_size)
{
	auto& hooks = fake_hooks();
	// The hook gets its owner before the store sees its pointer.
	hooks.push_back(std::make_unique<FakeHook>(id, state, trampoline_size));
	REL::HookStore::get().add(id, hooks.back().get());
}

PROBE_EXPORT void VarnhollowProbe_AddNullHook(std::uint32_t id)
{
	REL::HookStore::get().add(id, nullptr);
}

PROBE_EXPORT void VarnhollowProbe_EnqueueHook(std::uint32_t id)
{
	REL::HookStore::get().enqueue(id);
}

PROBE_EXPORT void VarnhollowProbe_HookEvents(char* text, std::uint64_t size)
{
	copy_text(hook_events(), text, size);
}

PROBE_EXPORT std::uint64_t VarnhollowProbe_QueuedHooks()
{
	return REL::HookStore::get().queued();
}
