// Message sounds. Placeholder until the synthesized presets land: the root calls these two.
export function playSound(_id: string): void {}

export function unlockAudio(): void {}
