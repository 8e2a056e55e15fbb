// The shell's application commands: the version of the running program.
import { invoke } from "./core";

export function getVersion(): Promise<string> {
  return invoke<string>("app:version");
}
