/*
 * Checks three kinds of linked list: a ring linked both ways, a singly linked list with a bare
 * head pointer, and one whose control record keeps head, tail and count. The entries sit inside
 * the test's own nodes, and helpers turn a list back into its values for comparison. The tests
 * build, remove and empty, since changes at either end must also update the head or tail.
 */
#include "foundation/List.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// link is not the first member, so its address differs from the node's and CONTAINING_RECORD has
// to subtract the offset.
struct Node {
  int value;
  LIST_ENTRY link;
};

struct SNode {
  // Must stay first: Values casts an entry's address straight to SNode.
  SL_LIST_ENTRY next;  // first word: the next pointer
  int value;
};

std::vector<int> Forward(const LIST_ENTRY* head) {
  std::vector<int> v;
  // The ring has no null end; the walk stops on returning to the head, which carries no value.
  for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) v.push_back(CONTAINING_RECORD(e, Node, link)->value);
  return v;
}

// Follows Blink, so a call that repaired only one direction shows up here.
std::vector<int> Backward(const LIST_ENTRY* head) {
  std::vector<int> v;
  for (LIST_ENTRY* e = head->Blink; e != head; e = e->Blink) v.push_back(CONTAINING_RECORD(e, Node, link)->value);
  return v;
}

std::vector<int> Values(const SL_LIST_ENTRY* first) {
  std::vector<int> v;
  for (const SL_LIST_ENTRY* e = first; e; e = e->Next) v.push_back(reinterpret_cast<const SNode*>(e)->value);
  return v;
}

}  // namespace

TEST(List, InsertOrderCountAndMarkers) {
  LIST_ENTRY head;
  EXPECT_EQ(InitializeHeadList(&head), &head);
  EXPECT_TRUE(IsListEmpty(&head));
  EXPECT_EQ(GetListEntriesCount(&head), 0u);

  Node a{1, {}}, b{2, {}}, c{3, {}}, d{4, {}};
  InsertHeadList(&head, &a.link);
  InsertHeadList(&head, &b.link);
  EXPECT_EQ(Forward(&head), (std::vector<int>{2, 1}));
  EXPECT_EQ(GetListEntriesCount(&head), 2u);
  InsertTailList(&head, &c.link);
  InsertAfterEntry(&b.link, &d.link);
  // Two head insertions give 2, 1; the tail insertion gives 2, 1, 3; then 4 goes right after 2.
  EXPECT_EQ(Forward(&head), (std::vector<int>{2, 4, 1, 3}));
  EXPECT_EQ(Backward(&head), (std::vector<int>{3, 1, 4, 2}));

  EXPECT_EQ(RemoveHeadList(&head), &b.link);
  // Removal overwrites the entry's links with marker values, a different pair for each call. A
  // loop that removes while walking must fetch the next entry first.
  EXPECT_EQ(b.link.Flink, reinterpret_cast<LIST_ENTRY*>(0xCC1));
  EXPECT_EQ(b.link.Blink, reinterpret_cast<LIST_ENTRY*>(0xCC2));
  EXPECT_EQ(RemoveEntryList(&a.link), &a.link);
  EXPECT_EQ(a.link.Flink, reinterpret_cast<LIST_ENTRY*>(0xBB2));
  EXPECT_EQ(a.link.Blink, reinterpret_cast<LIST_ENTRY*>(0xBB1));
  EXPECT_EQ(Forward(&head), (std::vector<int>{4, 3}));
  EXPECT_EQ(Backward(&head), (std::vector<int>{3, 4}));
  RemoveEntryList(&d.link);
  RemoveHeadList(&head);
  EXPECT_TRUE(IsListEmpty(&head));
  EXPECT_EQ(head.Blink, &head);
}

TEST(List, JoinListsAppendsAnotherRing) {
  LIST_ENTRY h1, h2;
  InitializeHeadList(&h1);
  InitializeHeadList(&h2);
  Node n[5] = {{1, {}}, {2, {}}, {3, {}}, {4, {}}, {5, {}}};
  InsertTailList(&h1, &n[0].link);
  InsertTailList(&h1, &n[1].link);
  InsertTailList(&h2, &n[2].link);
  InsertTailList(&h2, &n[3].link);
  InsertTailList(&h2, &n[4].link);
  // Detach h2's head from its ring, then join the headless ring from its first entry.
  RemoveEntryList(&h2);
  // The second argument is an entry of a headless ring. Were h2 still linked, its head would be
  // joined in as if it were a node, and Forward would read a value from it.
  EXPECT_EQ(JoinLists(&h1, &n[2].link), &h1);
  EXPECT_EQ(Forward(&h1), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(Backward(&h1), (std::vector<int>{5, 4, 3, 2, 1}));

  // Joining into an empty list: the ring starting at a middle entry keeps its rotation.
  LIST_ENTRY h3;
  InitializeHeadList(&h3);
  RemoveEntryList(&h1);  // h1's entries now form a headless ring 1..5
  JoinLists(&h3, &n[3].link);
  // The ring was handed over at entry 4, so that comes first and the order runs on through 5 to 1,
  // 2, 3.
  EXPECT_EQ(Forward(&h3), (std::vector<int>{4, 5, 1, 2, 3}));
}

TEST(List, SinglyLinkedWithHeadPointer) {
  SL_LIST_ENTRY* headPtr = reinterpret_cast<SL_LIST_ENTRY*>(0x1);  // garbage before init
  // The head is a single pointer viewed as an entry, whose Next is headPtr itself.
  SL_LIST_ENTRY* head = reinterpret_cast<SL_LIST_ENTRY*>(&headPtr);
  EXPECT_EQ(SLInitializeHeadList(head), head);
  EXPECT_TRUE(SLIsListEmpty(head));
  EXPECT_EQ(SLRemoveHeadList(head), nullptr);
  EXPECT_EQ(SLRemoveTailList(head), nullptr);

  SNode a{{nullptr}, 1}, b{{nullptr}, 2}, c{{nullptr}, 3}, stranger{{nullptr}, 9};
  SLInsertHeadList(head, &a.next);
  EXPECT_EQ(SLRemoveTailList(head), &a.next);  // one entry: the list becomes empty
  EXPECT_EQ(headPtr, nullptr);

  SLInsertHeadList(head, &b.next);
  SLInsertHeadList(head, &a.next);
  // The result is b, the old last entry, because its Next was the link set to c.
  EXPECT_EQ(SLInsertTailList(head, &c.next), &b.next);  // the last link cell written
  EXPECT_EQ(Values(headPtr), (std::vector<int>{1, 2, 3}));

  SLRemoveEntryList(head, &stranger.next);  // not in the list: nothing changes
  EXPECT_EQ(Values(headPtr), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(SLRemoveEntryList(head, &b.next), head);
  EXPECT_EQ(Values(headPtr), (std::vector<int>{1, 3}));
  EXPECT_EQ(b.next.Next, &c.next);  // the removed entry's own link is left alone

  EXPECT_EQ(SLRemoveHeadList(head), &a.next);
  EXPECT_EQ(a.next.Next, nullptr);
  EXPECT_EQ(SLRemoveTailList(head), &c.next);
  EXPECT_TRUE(SLIsListEmpty(head));
}

TEST(List, CountedSinglyLinked) {
  SL_LIST_CONTROL_def list{reinterpret_cast<SL_LIST_ENTRY*>(1), reinterpret_cast<SL_LIST_ENTRY*>(2), 7};
  SLInitializeListControl(&list);
  EXPECT_TRUE(SLIsListEmpty(&list));
  EXPECT_EQ(SLRemoveHeadListControl(&list), nullptr);
  EXPECT_EQ(SLRemoveTailListControl(&list), nullptr);

  SNode a{{nullptr}, 1}, b{{nullptr}, 2}, c{{nullptr}, 3}, d{{nullptr}, 4};
  // Emptying by the head leaves head, tail and count 0, so a tail insert starts afresh.
  SLInsertTailListControl(&list, &a.next);
  EXPECT_EQ(SLRemoveHeadListControl(&list), &a.next);
  EXPECT_EQ(list.Head, nullptr);
  // A stale Tail would make the next tail insertion link behind a removed entry.
  EXPECT_EQ(list.Tail, nullptr);
  EXPECT_EQ(list.dwCount, 0u);
  SLInsertTailListControl(&list, &a.next);
  EXPECT_EQ(list.Head, &a.next);
  EXPECT_EQ(list.Tail, &a.next);
  // A one-entry list emptied by the tail.
  EXPECT_EQ(SLRemoveTailListControl(&list), &a.next);
  EXPECT_EQ(list.Head, nullptr);
  EXPECT_EQ(list.Tail, nullptr);
  EXPECT_EQ(list.dwCount, 0u);

  SLInsertHeadListControl(&list, &b.next);  // head insert into empty sets the tail too
  EXPECT_EQ(list.Tail, &b.next);
  SLInsertHeadListControl(&list, &a.next);
  c.next.Next = nullptr;
  SLInsertTailListControl(&list, &c.next);
  d.next.Next = nullptr;
  SLInsertTailListControl(&list, &d.next);
  EXPECT_EQ(Values(list.Head), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(list.dwCount, 4u);

  // These take 2, 4 and 1 out of 1, 2, 3, 4. Removing the last entry must step Tail back to 3, and
  // removing the first must move Head on.
  SLRemoveEntryListControl(&list, &b.next);  // middle
  SLRemoveEntryListControl(&list, &d.next);  // tail
  EXPECT_EQ(list.Tail, &c.next);
  SLRemoveEntryListControl(&list, &a.next);  // head
  EXPECT_EQ(Values(list.Head), (std::vector<int>{3}));
  EXPECT_EQ(list.Head, &c.next);
  EXPECT_EQ(list.dwCount, 1u);
  // The remaining entry is both first and last, so Head, Tail and the count must all be cleared.
  EXPECT_EQ(SLRemoveTailListControl(&list), &c.next);
  EXPECT_EQ(list.dwCount, 0u);
  EXPECT_EQ(list.Head, nullptr);
  EXPECT_EQ(list.Tail, nullptr);
}
