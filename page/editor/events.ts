// Small typed events: a map from event name to its payload. `on` returns the
// function that removes the listener, so a scope can own it.

export type Unsubscribe = () => void;

type Listener<T> = (payload: T) => void;

/** The listening half of an emitter: what a subscriber is given. */
export interface Subscribable<Events extends object> {
  on<K extends keyof Events>(name: K, listener: Listener<Events[K]>): Unsubscribe;
}

export class Emitter<Events extends object> implements Subscribable<Events> {
  private readonly listeners = new Map<keyof Events, Set<Listener<never>>>();

  on<K extends keyof Events>(name: K, listener: Listener<Events[K]>): Unsubscribe {
    let set = this.listeners.get(name);
    if (!set) this.listeners.set(name, (set = new Set()));
    set.add(listener as Listener<never>);
    return () => set.delete(listener as Listener<never>);
  }

  emit<K extends keyof Events>(name: K, ...payload: Events[K] extends void ? [] : [Events[K]]): void {
    const set = this.listeners.get(name);
    if (!set) return;
    // A listener added or removed while this event runs takes effect from the next one.
    for (const listener of [...set]) (listener as Listener<Events[K]>)(payload[0] as Events[K]);
  }
}
