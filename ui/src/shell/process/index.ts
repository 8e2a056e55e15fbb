// The shell's process commands. The desktop program does not grant them: both are refused.
import { invoke } from "../core";

export async function relaunch(): Promise<void> {
  await invoke<null>("process:relaunch");
}

export async function exit(code = 0): Promise<void> {
  await invoke<null>("process:exit", { code });
}
