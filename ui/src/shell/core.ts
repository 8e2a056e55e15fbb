// The shell's command call: posts one named command to the window's bridge and completes with
// its parsed JSON answer, or fails with an Error whose message is the native failure text.
// This module is the only place that knows the bridge; it is loaded on first use.

interface BridgeHandler {
  postMessage(message: { cmd: string; args?: Record<string, unknown> }): Promise<unknown>;
}

interface BridgeWindow {
  webkit?: { messageHandlers?: { zelk?: BridgeHandler } };
}

export function bridge(): BridgeHandler | undefined {
  return (window as unknown as BridgeWindow).webkit?.messageHandlers?.zelk;
}

export async function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const handler = bridge();
  if (!handler) throw new Error(`command ${cmd} not found`);
  const message = args === undefined ? { cmd } : { cmd, args };
  try {
    return (await handler.postMessage(message)) as T;
  } catch (e) {
    throw e instanceof Error ? e : new Error(String(e));
  }
}
