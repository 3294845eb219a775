// A disposal tree: whatever a view or a panel creates (listeners, observers,
// timers, animation frames, subscriptions, child scopes) is registered with
// its scope and released together with it.

export type Disposer = () => void;

export class Scope {
  private disposers: Disposer[] = [];
  private disposed = false;

  get isDisposed(): boolean {
    return this.disposed;
  }

  /** Registers a release; after disposal it runs at once, so nothing outlives its scope. */
  add(disposer: Disposer): Disposer {
    if (this.disposed) disposer();
    else this.disposers.push(disposer);
    return disposer;
  }

  listen<K extends keyof WindowEventMap>(
    target: Window,
    type: K,
    handler: (event: WindowEventMap[K]) => void,
    options?: AddEventListenerOptions | boolean,
  ): void;
  listen<K extends keyof HTMLElementEventMap>(
    target: HTMLElement,
    type: K,
    handler: (event: HTMLElementEventMap[K]) => void,
    options?: AddEventListenerOptions | boolean,
  ): void;
  listen(
    target: EventTarget,
    type: string,
    handler: (event: Event) => void,
    options?: AddEventListenerOptions | boolean,
  ): void;
  listen(
    target: EventTarget,
    type: string,
    handler: (event: never) => void,
    options?: AddEventListenerOptions | boolean,
  ): void {
    const listener = handler as EventListener;
    target.addEventListener(type, listener, options);
    this.add(() => target.removeEventListener(type, listener, options));
  }

  observe(observer: { disconnect(): void }): void {
    this.add(() => observer.disconnect());
  }

  /** Calls back once after `ms`; the function returned cancels it and leaves the scope. */
  timeout(callback: () => void, ms: number): Disposer {
    const id = setTimeout(() => {
      this.remove(cancel);
      callback();
    }, ms);
    const cancel = (): void => {
      clearTimeout(id);
      this.remove(cancel);
    };
    return this.add(cancel);
  }

  /** Calls back every `ms` until the function returned or the scope ends it. */
  interval(callback: () => void, ms: number): Disposer {
    const id = setInterval(callback, ms);
    const cancel = (): void => {
      clearInterval(id);
      this.remove(cancel);
    };
    return this.add(cancel);
  }

  /** Calls back before the next paint; the function returned cancels it and leaves the scope. */
  frame(callback: () => void): Disposer {
    const id = requestAnimationFrame(() => {
      this.remove(cancel);
      callback();
    });
    const cancel = (): void => {
      cancelAnimationFrame(id);
      this.remove(cancel);
    };
    return this.add(cancel);
  }

  /** Drops one registered release without running it (the thing ended by itself). */
  remove(disposer: Disposer): void {
    const index = this.disposers.indexOf(disposer);
    if (index >= 0) this.disposers.splice(index, 1);
  }

  child(): Scope {
    const scope = new Scope();
    const release = this.add(() => scope.dispose());
    scope.add(() => this.remove(release));
    return scope;
  }

  /** Releases everything, newest first, once. */
  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    const list = this.disposers;
    this.disposers = [];
    for (let i = list.length - 1; i >= 0; i--) list[i]();
  }
}
