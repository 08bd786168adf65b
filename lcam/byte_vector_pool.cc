// ByteVectorPool: idle lists by size class, bounded by bytes, shared with every copy handed out.
#include "lcam/byte_vector_pool.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

namespace lcam {

using Bytes = std::vector<uint8_t>;

// The state that copies return to. Owned jointly by the pool's handle and by the deleter of
// every copy in use, so it lives until the last of them is gone.
class ByteVectorPool::Store
{
public:
	Store(size_t idleBudget, size_t idleFrames)
		: idleBudget_(idleBudget), idleFrames_(idleFrames)
	{
	}

	// An idle vector of the given capacity class, or none.
	std::unique_ptr<Bytes> take(size_t capacity)
	{
		std::lock_guard<std::mutex> lock(mutex_);
		Shelf *shelf = find(capacity);
		if (!shelf || shelf->vectors.empty())
			return nullptr;
		// The vector returned last: the likeliest to be still in the caches.
		std::unique_ptr<Bytes> bytes = std::move(shelf->vectors.back());
		shelf->vectors.pop_back();
		idleBytes_ -= bytes->capacity();
		--idleCount_;
		return bytes;
	}

	// Keeps the vector for reuse, or frees it (after the lock is let go) when the pool is
	// retired or already holds its budget of idle bytes.
	void give(std::unique_ptr<Bytes> bytes)
	{
		std::unique_lock<std::mutex> lock(mutex_);
		const size_t capacity = bytes->capacity();
		const size_t limit = idleLimit(capacity);
		const bool full = idleBytes_ + capacity > limit || idleCount_ >= kMaxIdleCount;
		if (retired_ || full) {
			lock.unlock();
			bytes.reset();
			return;
		}
		Shelf *shelf = find(capacity);
		if (!shelf) {
			// Once per size class: room for as many vectors as the budget holds, so
			// that later returns do not allocate under the lock.
			shelves_.push_back({ capacity, {} });
			shelf = &shelves_.back();
			const size_t room = capacity ? limit / capacity + 1 : kMaxIdleCount;
			shelf->vectors.reserve(std::min(kMaxIdleCount, room));
		}
		idleBytes_ += capacity;
		++idleCount_;
		shelf->vectors.push_back(std::move(bytes));
	}

	// From now on nothing is kept (until reopen); the idle vectors are freed outside the lock.
	void retire()
	{
		// Declared before the lock, so destroyed after it is let go.
		std::vector<Shelf> idle;
		std::lock_guard<std::mutex> lock(mutex_);
		retired_ = true;
		idle.swap(shelves_);
		idleBytes_ = 0;
		idleCount_ = 0;
	}

	void reopen()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		retired_ = false;
	}

	size_t idleBytes() const
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return idleBytes_;
	}

	size_t idleCount() const
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return idleCount_;
	}

private:
	// The idle vectors of one capacity class. A pool sees one class or a few per stream, so a
	// short list searched in order is enough.
	struct Shelf {
		size_t capacity;
		std::vector<std::unique_ptr<Bytes>> vectors;
	};

	// V8 collects Buffers once about 64 MiB of external memory has been added since its last
	// collection, and their finalizers then give back a whole batch at once, often a little
	// more than 64 MiB while the finalizers lag. A budget of just 64 MiB frees the tail of
	// every batch and faults it in again on the next; twice that covers a batch, and frames
	// too large for it still keep a few idle. Idle and in-use copies together stay near one
	// batch, which the Buffers awaiting collection took without the pool too.
	size_t idleLimit(size_t capacity) const
	{
		return std::max(idleBudget_, idleFrames_ * capacity);
	}

	Shelf *find(size_t capacity)
	{
		for (Shelf &shelf : shelves_)
			if (shelf.capacity == capacity)
				return &shelf;
		return nullptr;
	}

	const size_t idleBudget_;
	const size_t idleFrames_;
	mutable std::mutex mutex_;
	std::vector<Shelf> shelves_;
	size_t idleBytes_ = 0;
	size_t idleCount_ = 0;
	bool retired_ = false;
};

ByteVectorPool::ByteVectorPool(size_t idleBytes, size_t idleFrames)
	: store_(std::make_shared<Store>(idleBytes, idleFrames))
{
}

ByteVectorPool::~ByteVectorPool()
{
	retire();
}

void ByteVectorPool::retire()
{
	store_->retire();
}

void ByteVectorPool::reopen()
{
	store_->reopen();
}

size_t ByteVectorPool::sizeClass(size_t size)
{
	if (size < 16)
		return size;
	// Eight steps between consecutive powers of two; a class value maps onto itself.
	size_t top = size_t(1) << (8 * sizeof(size_t) - 1);
	while (!(size & top))
		top >>= 1;
	const size_t step = top >> 3;
	return (size + step - 1) / step * step;
}

std::shared_ptr<Bytes> ByteVectorPool::copy(const uint8_t *data, size_t size)
{
	std::unique_ptr<Bytes> bytes = store_->take(sizeClass(size));
	if (bytes) {
		// Within the capacity: no reallocation, one pass of copying.
		bytes->assign(data, data + size);
	} else {
		// One pass over the new pages, no zeroing first.
		bytes = std::make_unique<Bytes>();
		bytes->reserve(sizeClass(size));
		bytes->assign(data, data + size);
	}
	return share(std::move(bytes));
}

std::shared_ptr<Bytes> ByteVectorPool::acquire(size_t size)
{
	std::unique_ptr<Bytes> bytes = store_->take(sizeClass(size));
	if (!bytes) {
		bytes = std::make_unique<Bytes>();
		bytes->reserve(sizeClass(size));
	}
	bytes->resize(size);
	return share(std::move(bytes));
}

std::shared_ptr<Bytes> ByteVectorPool::share(std::unique_ptr<Bytes> bytes)
{
	// The deleter runs wherever the last reference drops and hands the vector back.
	std::shared_ptr<Store> store = store_;
	return std::shared_ptr<Bytes>(bytes.release(), [store = std::move(store)](Bytes *returned) {
		store->give(std::unique_ptr<Bytes>(returned));
	});
}

size_t ByteVectorPool::idleBytes() const
{
	return store_->idleBytes();
}

size_t ByteVectorPool::idleCount() const
{
	return store_->idleCount();
}

} // namespace lcam
