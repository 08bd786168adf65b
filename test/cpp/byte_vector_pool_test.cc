// ByteVectorPool: reuse by size class, the bound on idle bytes, retirement, and copies that
// outlive the pool or come back on another thread.
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lcam/byte_vector_pool.h"

namespace {

using Bytes = std::vector<uint8_t>;
using lcam::ByteVectorPool;

// size bytes counting up from first, so that each frame's content is its own.
Bytes frame(size_t size, uint8_t first)
{
	Bytes bytes(size);
	std::iota(bytes.begin(), bytes.end(), first);
	return bytes;
}

TEST(ByteVectorPool, ReusesAReturnedVectorOfTheSameSizeOnly)
{
	ByteVectorPool pool;
	const Bytes a = frame(4096, 1), b = frame(4096, 2), small = frame(1024, 3);

	std::shared_ptr<Bytes> first = pool.copy(a.data(), a.size());
	EXPECT_EQ(*first, a);
	const uint8_t *firstBytes = first->data();
	first.reset();
	EXPECT_EQ(pool.idleCount(), 1u);
	EXPECT_EQ(pool.idleBytes(), 4096u);

	// Another size never gets the idle vector: it would be too short or report a wrong size.
	std::shared_ptr<Bytes> other = pool.copy(small.data(), small.size());
	EXPECT_EQ(*other, small);
	EXPECT_NE(other->data(), firstBytes);
	EXPECT_EQ(pool.idleCount(), 1u);

	std::shared_ptr<Bytes> second = pool.copy(b.data(), b.size());
	EXPECT_EQ(second->data(), firstBytes);
	EXPECT_EQ(*second, b);
	EXPECT_EQ(pool.idleCount(), 0u);

	// Two sizes in use side by side each keep their own idle vectors.
	other.reset();
	second.reset();
	EXPECT_EQ(pool.idleCount(), 2u);
	EXPECT_EQ(pool.idleBytes(), 4096u + 1024u);
}

// JPEG images differ in size from frame to frame: a size of the same class reuses the idle
// vector, and the copy still reports exactly its own size.
TEST(ByteVectorPool, SizesOfOneClassShareVectorsAndKeepTheirOwnSize)
{
	ByteVectorPool pool;
	const Bytes big = frame(130000, 1), smaller = frame(123808, 2), other = frame(200000, 3);
	ASSERT_EQ(ByteVectorPool::sizeClass(big.size()), ByteVectorPool::sizeClass(smaller.size()));
	ASSERT_NE(ByteVectorPool::sizeClass(big.size()), ByteVectorPool::sizeClass(other.size()));

	std::shared_ptr<Bytes> first = pool.copy(big.data(), big.size());
	const uint8_t *bytes = first->data();
	first.reset();
	std::shared_ptr<Bytes> second = pool.copy(smaller.data(), smaller.size());
	EXPECT_EQ(second->data(), bytes);
	EXPECT_EQ(*second, smaller);
	second.reset();
	first = pool.copy(big.data(), big.size());
	EXPECT_EQ(first->data(), bytes);
	EXPECT_EQ(*first, big);
	std::shared_ptr<Bytes> third = pool.copy(other.data(), other.size());
	EXPECT_NE(third->data(), bytes);

	// A vector to fill in place comes from the same shelves.
	first.reset();
	std::shared_ptr<Bytes> filled = pool.acquire(big.size());
	EXPECT_EQ(filled->data(), bytes);
	EXPECT_EQ(filled->size(), big.size());

	// The last one is a quarter of the address space, whatever the width of size_t.
	for (size_t size : { size_t(0), size_t(15), size_t(16), size_t(17), size_t(1000),
			     size_t(6220800), std::numeric_limits<size_t>::max() / 4 + 3 }) {
		const size_t rounded = ByteVectorPool::sizeClass(size);
		EXPECT_GE(rounded, size);
		EXPECT_LE(rounded - size, size / 8) << size;
		EXPECT_EQ(ByteVectorPool::sizeClass(rounded), rounded) << size;
	}
}

TEST(ByteVectorPool, ACopyInUseIsNeverHandedOutAgain)
{
	ByteVectorPool pool;
	std::vector<std::shared_ptr<Bytes>> kept;
	for (uint8_t i = 0; i < 8; i++) {
		const Bytes bytes = frame(512, i);
		kept.push_back(pool.copy(bytes.data(), bytes.size()));
		// A transient copy, dropped at once, is what gets reused.
		pool.copy(bytes.data(), bytes.size()).reset();
	}
	for (uint8_t i = 0; i < 8; i++)
		EXPECT_EQ(*kept[i], frame(512, i)) << "copy " << int(i);
	EXPECT_EQ(pool.idleCount(), 1u);
}

struct BoundCase {
	const char *name;
	size_t budget;
	size_t size;
	size_t returned;
	size_t keptIdle;
};

TEST(ByteVectorPool, IdleBytesStayWithinTheBudgetOrAFewFrames)
{
	const BoundCase cases[] = {
		{ "budget of 10 frames", 10 * 1024, 1024, 25, 10 },
		{ "frames larger than the budget", 1024, 4096, 25, ByteVectorPool::kIdleFrames },
		{ "fewer returned than the budget holds", 10 * 1024, 1024, 3, 3 },
		{ "tiny frames, by count", 1 << 20, 4, 600, ByteVectorPool::kMaxIdleCount },
	};
	for (const BoundCase &c : cases) {
		ByteVectorPool pool(c.budget);
		const Bytes bytes = frame(c.size, 0);
		std::vector<std::shared_ptr<Bytes>> copies;
		for (size_t i = 0; i < c.returned; i++)
			copies.push_back(pool.copy(bytes.data(), bytes.size()));
		copies.clear();
		EXPECT_EQ(pool.idleCount(), c.keptIdle) << c.name;
		EXPECT_EQ(pool.idleBytes(), c.keptIdle * c.size) << c.name;
	}
}

TEST(ByteVectorPool, RetiredPoolKeepsNothingAndCopiesOutliveIt)
{
	const Bytes bytes = frame(2048, 7);
	std::shared_ptr<Bytes> early, late;
	{
		ByteVectorPool pool;
		pool.copy(bytes.data(), bytes.size()).reset();
		early = pool.copy(bytes.data(), bytes.size());
		pool.copy(bytes.data(), bytes.size()).reset();
		ASSERT_EQ(pool.idleCount(), 1u);

		pool.retire();
		EXPECT_EQ(pool.idleCount(), 0u);
		late = pool.copy(bytes.data(), bytes.size());
		late.reset();
		EXPECT_EQ(pool.idleCount(), 0u) << "a retired pool keeps what comes back";
		late = pool.copy(bytes.data(), bytes.size());
	}
	// Reopened, it keeps returned vectors again.
	{
		ByteVectorPool pool;
		pool.retire();
		pool.reopen();
		pool.copy(bytes.data(), bytes.size()).reset();
		EXPECT_EQ(pool.idleCount(), 1u);
	}
	// The pool is gone; its copies still own their bytes and free them when dropped (the
	// sanitizer build checks that nothing leaks and nothing is used after being freed).
	EXPECT_EQ(*early, bytes);
	EXPECT_EQ(*late, bytes);
	early.reset();
	late.reset();
}

// Copies made on one thread and dropped on another, as the capture thread and the Buffer
// finalizers do; every copy must hold its own frame until it is dropped.
TEST(ByteVectorPool, CopiesMadeOnOneThreadComeBackOnAnother)
{
	constexpr int kFrames = 2000;
	ByteVectorPool pool(64 * 1024);
	std::vector<std::shared_ptr<Bytes>> handedOver(kFrames);
	std::vector<bool> intact(kFrames, false);

	std::thread consumer([&] {
		for (int i = 0; i < kFrames; i++) {
			std::shared_ptr<Bytes> copy;
			while (!(copy = std::atomic_load(&handedOver[i])))
				std::this_thread::yield();
			intact[i] = *copy == frame(4096, static_cast<uint8_t>(i));
			std::atomic_store(&handedOver[i], std::shared_ptr<Bytes>());
			copy.reset();
		}
	});
	for (int i = 0; i < kFrames; i++) {
		const Bytes bytes = frame(4096, static_cast<uint8_t>(i));
		std::atomic_store(&handedOver[i], pool.copy(bytes.data(), bytes.size()));
	}
	consumer.join();

	for (int i = 0; i < kFrames; i++)
		EXPECT_TRUE(intact[i]) << "frame " << i;
	EXPECT_LE(pool.idleBytes(), 64u * 1024u);
}

} // namespace
