#include "Tweaks/DontPickupBooks.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "Game/Patches.h"
#include "Game/Points.h"
#include "REL/PatchBatch.h"
#include "REL/Relocation.h"
#include "SFSE/Logger.h"

namespace Tweaks::DontPickupBooks
{
	namespace
	{
		using PickUpFunction = decltype(PickUp);

		// The game's pick-up function from slot 346. Written only by Install, before the
		// slot changes.
		std::atomic<PickUpFunction*>& forward()
		{
			static std::atomic<PickUpFunction*> function{ nullptr };
			return function;
		}

		std::byte* at(void* object, std::ptrdiff_t offset)
		{
			return static_cast<std::byte*>(object) + offset;
		}

		template <class T>
		T read(void* object, std::ptrdiff_t offset)
		{
			T value;
			std::memcpy(&value, at(object, offset), sizeof(T));
			return value;
		}

		// A counted pointer to a form: the count is raised here and dropped only by the
		// game's release, exactly once, whichever way the test ends.
		class CountedForm
		{
		public:
			explicit CountedForm(void* form) : _form(form)
			{
				auto& count = *reinterpret_cast<std::uint64_t*>(at(form, Game::Form::refcount));
				std::atomic_ref(count).fetch_add(1);
			}

			~CountedForm()
			{
				static const auto release = REL::id_function<void (*)(void*)>(Game::PickUp::releaseForm);
				release(_form);
			}

			CountedForm(const CountedForm&) = delete;
			CountedForm& operator=(const CountedForm&) = delete;

			void* get() const { return _form; }

		private:
			void* _form;
		};

		// Holds the lock of an attached record through the game's own functions.
		class RecordLock
		{
		public:
			explicit RecordLock(void* attached) : _lock(at(attached, Game::PickUp::Attached::lock))
			{
				static const auto lock = REL::id_function<void (*)(void*)>(Game::PickUp::lock);
				lock(_lock);
			}

			~RecordLock()
			{
				static const auto unlock = REL::id_function<void (*)(void*)>(Game::PickUp::unlock);
				unlock(_lock);
			}

			RecordLock(const RecordLock&) = delete;
			RecordLock& operator=(const RecordLock&) = delete;

		private:
			void* _lock;
		};

		// The exemptions the attached record gives: the game's query, then the sub-record
		// flag, which may be read only under the record's lock.
		bool exempt_by_record(void* attached)
		{
			static const auto exemptQuery = REL::id_function<bool (*)(void*)>(Game::PickUp::isQuestItem);
			if (exemptQuery(attached)) {
				return true;
			}

			const RecordLock lock(attached);
			const auto subRecord = read<void*>(attached, Game::PickUp::Attached::subRecord);
			return subRecord != nullptr &&
			       (read<std::uint8_t>(subRecord, Game::PickUp::SubRecord::flags) & Game::PickUp::SubRecord::exempt) != 0;
		}
	}

	bool ShouldSkip(void* reference)
	{
		if (reference == nullptr) {
			return false;
		}
		const auto baseObject = read<void*>(reference, Game::PickUp::Reference::baseObject);
		if (baseObject == nullptr) {
			return false;
		}

		const CountedForm base(baseObject);
		if (read<std::uint8_t>(base.get(), Game::Form::formType) != Game::Form::bookType) {
			return false;
		}
		const auto flags = read<std::uint8_t>(base.get(), Game::PickUp::Book::flags);
		if ((flags & Game::PickUp::Book::read) == 0) {
			return false;
		}

		// A reference without an attached record has neither of the record's exemptions;
		// the game's query and lock are never handed a null record.
		if (const auto attached = read<void*>(reference, Game::PickUp::Reference::attached); attached != nullptr) {
			if (exempt_by_record(attached)) {
				return false;
			}
		}

		static const auto valueQuery = REL::id_function<std::int32_t (*)(void*)>(Game::PickUp::valueQuery);
		if (valueQuery(reference) > 0) {
			return false;
		}

		for (const auto exemption : Game::PickUp::Book::exemptions) {
			if ((flags & exemption) != 0) {
				return false;
			}
		}
		return true;
	}

	bool PickUp(void* picker, void* reference, std::uint32_t value, bool flag)
	{
		if (ShouldSkip(reference)) {
			return true;
		}
		return forward().load(std::memory_order_acquire)(picker, reference, value, flag);
	}

	void Install()
	{
		REL::PatchBatch batch(Game::feature(Game::Keys::dontPickupReadBooks));
		batch.hook_slot(Game::playerTable, Game::PickUp::slot, &PickUp, &forward());
		batch.commit([] { SFSE::log::info("\tInstalled DontPickupReadBooks"); });
	}
}
