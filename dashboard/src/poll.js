// Polling that stops while the tab is hidden and catches up at once when it
// is shown again.
import { useEffect, useRef } from "preact/hooks";

export function usePoll(fn, ms, deps = []) {
  const saved = useRef(fn);
  saved.current = fn;
  useEffect(() => {
    let timer = 0;
    let alive = true;
    const tick = async () => {
      clearTimeout(timer);
      if (!alive || document.hidden) return;
      try { await saved.current(); } catch { /* shown by the caller */ }
      if (alive && !document.hidden && ms > 0) timer = setTimeout(tick, ms);
    };
    const onVisible = () => { if (!document.hidden) tick(); else clearTimeout(timer); };
    document.addEventListener("visibilitychange", onVisible);
    tick();
    return () => { alive = false; clearTimeout(timer); document.removeEventListener("visibilitychange", onVisible); };
  }, deps);
}
