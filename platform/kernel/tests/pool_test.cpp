// Pool accounting by tag and module, fault injection, lookaside lists, MDLs.
#include <dlfcn.h>
#include <wdm.h>

#include <string>

#include "tvq7sim/gtest_machine.h"

#ifndef TVQ7_POOL_MODULE
#error TVQ7_POOL_MODULE must name the test module
#endif

namespace {

class PoolTest : public tvq7sim::MachineTest {};

void Anchor() {}  // an address in this module

TEST_F(PoolTest, AllocationsAreCountedByTagAndModule) {
  PVOID a = ExAllocatePoolWithTag(NonPagedPoolNx, 100, 'ABSU');
  PVOID b = ExAllocatePoolWithTag(NonPagedPool, 7, 'ABSU');
  PVOID c = ExAllocatePoolWithTag(PagedPool, 3, 'PcCr');
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ((ULONG_PTR)a % 16, 0u);
  auto byTag = machine().PoolCountByTag();
  EXPECT_EQ(byTag['ABSU'], 2u);
  EXPECT_EQ(byTag['PcCr'], 1u);
  EXPECT_EQ(machine().PoolBytesOutstanding(), 110u);
  auto mine = machine().PoolAllocationsOfModule((const void *)&Anchor);
  EXPECT_EQ(mine.size(), 3u);
  EXPECT_EQ(tvq7sim::TagToString(mine[0].tag), "USBA");
  ExFreePoolWithTag(a, 'ABSU');
  ExFreePool(b);
  ExFreePoolWithTag(c, 'PcCr');
  EXPECT_TRUE(machine().PoolAllocations().empty());
}

TEST_F(PoolTest, AllocationsOfALoadedModuleAreAttributedToIt) {
  void *module = dlopen(TVQ7_POOL_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto allocate = (PVOID(*)(ULONG, SIZE_T))dlsym(module, "ModuleAllocate");
  auto release = (VOID(*)(PVOID, ULONG))dlsym(module, "ModuleFree");
  ASSERT_TRUE(allocate && release);
  PVOID fromModule = allocate('MSUA', 64);
  PVOID fromTest = ExAllocatePoolWithTag(NonPagedPoolNx, 8, 'Test');
  auto leaks = machine().PoolAllocationsOfModule((const void *)allocate);
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_EQ(leaks[0].address, fromModule);
  EXPECT_EQ(leaks[0].tag, (ULONG)'MSUA');
  EXPECT_NE(leaks[0].module.find("pool_module"), std::string::npos);
  release(fromModule, 'MSUA');
  EXPECT_TRUE(machine().PoolAllocationsOfModule((const void *)allocate).empty());
  ExFreePoolWithTag(fromTest, 'Test');
  dlclose(module);
}

TEST_F(PoolTest, ThreadInAModuleBuiltWithoutExceptionsTerminates) {
  void *module = dlopen(TVQ7_POOL_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto routine = (PKSTART_ROUTINE)dlsym(module, "ModuleThread");
  ASSERT_NE(routine, nullptr);
  LONG stage = 0;
  HANDLE h;
  ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, &stage),
            STATUS_SUCCESS);
  PVOID thread;
  ASSERT_EQ(ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
  EXPECT_EQ(stage, 1);
  ObDereferenceObject(thread);
  ZwClose(h);
  dlclose(module);
}

TEST_F(PoolTest, ZeroingFormsZeroAndInjectedFailuresReturnNull) {
  auto *p = (unsigned char *)ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, 'Test');
  auto *q = (unsigned char *)ExAllocatePoolZero(NonPagedPoolNx, 64, 'Test');
  ASSERT_TRUE(p && q);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i] | q[i], 0);
  ExFreePoolWithTag(p, 'Test');
  ExFreePoolWithTag(q, 'Test');

  machine().SetPoolFailureInjector(
      [](const tvq7sim::PoolRequest &r) { return r.tag == 'Fail' || r.size > 1000; });
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 8, 'Fail'), nullptr);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 2000, 'Test'), nullptr);
  PVOID ok = ExAllocatePoolWithTag(NonPagedPoolNx, 8, 'Test');
  EXPECT_NE(ok, nullptr);
  ExFreePool(ok);
  machine().SetPoolFailureInjector(nullptr);
}

TEST_F(PoolTest, NPagedLookasideReusesEntriesAndDeleteFreesTheCache) {
  NPAGED_LOOKASIDE_LIST list;
  ExInitializeNPagedLookasideList(&list, nullptr, nullptr, POOL_NX_ALLOCATION, 56, 'ABSU', 0);
  PVOID a = ExAllocateFromNPagedLookasideList(&list);
  PVOID b = ExAllocateFromNPagedLookasideList(&list);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(machine().PoolCountByTag()['ABSU'], 2u);
  ExFreeToNPagedLookasideList(&list, a);
  EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), a);  // from the cache
  ExFreeToNPagedLookasideList(&list, a);
  ExFreeToNPagedLookasideList(&list, b);
  EXPECT_EQ(machine().PoolCountByTag()['ABSU'], 2u);  // cached entries are still pool
  ExDeleteNPagedLookasideList(&list);
  EXPECT_TRUE(machine().PoolAllocations().empty());
}

TEST_F(PoolTest, EntryNotReturnedBeforeDeleteStaysAsALeak) {
  NPAGED_LOOKASIDE_LIST list;
  ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 920, 'ABSU', 0);
  PVOID kept = ExAllocateFromNPagedLookasideList(&list);
  ExDeleteNPagedLookasideList(&list);
  auto left = machine().PoolAllocations();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].address, kept);
  EXPECT_EQ(left[0].size, 920u);
  ExFreePool(kept);
}

PVOID CountingAllocate(POOL_TYPE type, SIZE_T size, ULONG tag, PLOOKASIDE_LIST_EX) {
  return ExAllocatePoolWithTag(type, size, tag);
}
VOID CountingFree(PVOID p, PLOOKASIDE_LIST_EX) { ExFreePool(p); }

TEST_F(PoolTest, LookasideListExUsesItsAllocator) {
  LOOKASIDE_LIST_EX list;
  ASSERT_EQ(ExInitializeLookasideListEx(&list, CountingAllocate, CountingFree, NonPagedPoolNx, 0, 40,
                                        'BPMT', 0),
            STATUS_SUCCESS);
  PVOID e = ExAllocateFromLookasideListEx(&list);
  ASSERT_NE(e, nullptr);
  ExFreeToLookasideListEx(&list, e);
  ExFlushLookasideListEx(&list);
  EXPECT_TRUE(machine().PoolAllocations().empty());
  ExDeleteLookasideListEx(&list);
  EXPECT_EQ(ExInitializeLookasideListEx(&list, nullptr, nullptr, NonPagedPoolNx, 0, 40, 'BPMT', 4),
            STATUS_INVALID_PARAMETER);
}

TEST_F(PoolTest, MdlDescribesANonPagedBufferAndChainsOnAnIrp) {
  const ULONG size = 3 * PAGE_SIZE + 100;
  auto *buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, size, 'ABSU');
  PUCHAR start = buffer + 40;
  PMDL mdl = IoAllocateMdl(start, size - 40, FALSE, FALSE, nullptr);
  ASSERT_NE(mdl, nullptr);
  EXPECT_EQ(MmGetMdlByteCount(mdl), size - 40);
  EXPECT_EQ(MmGetMdlByteOffset(mdl), BYTE_OFFSET(start));
  EXPECT_EQ(MmGetMdlVirtualAddress(mdl), start);
  MmBuildMdlForNonPagedPool(mdl);
  EXPECT_TRUE(mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL);
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute), start);

  IRP irp{};
  PMDL first = IoAllocateMdl(buffer, 16, FALSE, FALSE, &irp);
  PMDL second = IoAllocateMdl(buffer + 16, 16, TRUE, FALSE, &irp);
  EXPECT_EQ(irp.MdlAddress, first);
  EXPECT_EQ(first->Next, second);
  // Not built for non-paged pool and not locked: mapping is refused.
  EXPECT_VIOLATION("MDL misuse", EXPECT_EQ(MmGetSystemAddressForMdlSafe(second, NormalPagePriority),
                                           nullptr));
  IoFreeMdl(first);
  IoFreeMdl(second);
  IoFreeMdl(mdl);
  ExFreePoolWithTag(buffer, 'ABSU');
  EXPECT_TRUE(machine().PoolAllocations().empty());
}

}  // namespace
