// The one rule for every reload that races other reloads or events.
//
// Bridge calls run on several worker threads of the back end, so answers can arrive in any order. Each
// request takes a ticket when it is sent; only the answer to the newest ticket is taken and any older
// answer is dropped, so an answer read before a change can never overwrite one read after it.
//
// Events that change the same state (a sensor plugged in while the device list loads) are applied at
// once, and applied again on top of the answer of the request that was in flight when they arrived:
// that answer may have been read before them. Events that arrived before the newest request was sent
// are already in its answer.

export class ReloadGate<E = never> {
  private newest = 0;
  private inFlight = false;
  private since: E[] = [];

  /** A new request: its ticket. Every answer to an earlier ticket is dropped from now on. */
  begin(): number {
    this.newest++;
    this.inFlight = true;
    this.since = [];
    return this.newest;
  }

  /** Whether `ticket` is still the newest request (its answer may be taken). */
  isNewest(ticket: number): boolean {
    return ticket === this.newest;
  }

  /** Notes an event (the caller applies it itself) so it can be applied again over the next answer. */
  event(e: E): void {
    if (this.inFlight) this.since.push(e);
  }

  /**
   * The answer to `ticket` arrived: null when it is to be dropped; else the events to apply again on
   * top of it, in order of arrival.
   */
  accept(ticket: number): E[] | null {
    if (ticket !== this.newest) return null;
    const replay = this.since;
    this.inFlight = false;
    this.since = [];
    return replay;
  }

  /** The request of `ticket` failed: the events applied meanwhile stand as they are. */
  fail(ticket: number): void {
    if (ticket !== this.newest) return;
    this.inFlight = false;
    this.since = [];
  }
}

/** The same rule per key (one sequence per chart): tickets are unique over all keys. */
export class KeyedGates {
  private counter = 0;
  private newest = new Map<string, number>();

  begin(key: string): number {
    this.counter++;
    this.newest.set(key, this.counter);
    return this.counter;
  }

  isNewest(key: string, ticket: number): boolean {
    return this.newest.get(key) === ticket;
  }

  /** Forgets a key: every answer still outstanding for it is dropped. */
  forget(key: string): void {
    this.newest.delete(key);
  }
}
