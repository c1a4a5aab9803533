// A page that creates something hands the person's work over to the page that opens it in its
// place: the person may go on typing while the item is created and while the page moves, so
// the hand-over is offered as a reader, read as it stands when the next page takes it (until
// the creating page has gone, its fields still take keys).

/** Reads a hand-over as it stands now. */
export type HandoffReader<T> = () => T;

export interface Handoffs<T> {
  /** The creating page offers the item it created to the page that opens it. */
  offer(id: string, read: HandoffReader<T>): void;
  /** The hand-over of the item as it stands now, if one was offered; it stays offered. */
  read(id: string): T | null;
  /** The hand-over of the item as it stands now; taken, it is no longer offered. */
  take(id: string): T | null;
  /** Withdraws an offer the opening page never took (the person went elsewhere). */
  withdraw(id: string, read: HandoffReader<T>): void;
}

/** The hand-overs of one kind of item, by the item's id. */
export function handoffs<T>(): Handoffs<T> {
  const offered = new Map<string, HandoffReader<T>>();
  return {
    offer: (id, read) => void offered.set(id, read),
    read: (id) => offered.get(id)?.() ?? null,
    take: (id) => {
      const read = offered.get(id);
      offered.delete(id);
      return read?.() ?? null;
    },
    withdraw: (id, read) => {
      if (offered.get(id) === read) offered.delete(id);
    },
  };
}
