import { PNG } from "pngjs";
import jsQR from "jsqr";
import { describe, expect, it } from "vitest";
import { daysLeft, qrImage } from "./views/dialogs";

const DAY = 86_400_000;

describe("the expiry text of an invite", () => {
  const now = 1_700_000_000_000;
  const cases: Array<[number, string]> = [
    [now + 14 * DAY - 5, "14d left"], // made a moment ago
    [now + 14 * DAY, "14d left"],
    [now + 13 * DAY + 1, "14d left"],
    [now + 1, "1d left"],
    [now, "expired"],
    [now - 1, "expired"],
    [now - 30 * DAY, "expired"],
  ];
  for (const [expiresAt, text] of cases) {
    it(`${expiresAt - now} ms before expiry`, () => expect(daysLeft(expiresAt, now)).toBe(text));
  }
});

function decode(url: string): PNG {
  expect(url.startsWith("data:image/png;base64,")).toBe(true);
  return PNG.sync.read(Buffer.from(url.slice("data:image/png;base64,".length), "base64"));
}

describe("the QR image", () => {
  it("is a 300 px PNG of near-black on white that reads back as the link", async () => {
    const link = `zelk://invite/localhost:4433|${"a1".repeat(16)}|${"b2".repeat(16)}|${"c3".repeat(32)}`;
    const png = decode(await qrImage(link));
    expect([png.width, png.height]).toEqual([300, 300]);
    expect(jsQR(new Uint8ClampedArray(png.data), png.width, png.height)?.data).toBe(link);
    const colours = new Set<string>();
    for (let i = 0; i < png.data.length; i += 4) colours.add(Array.from(png.data.subarray(i, i + 4)).join(","));
    expect([...colours].sort()).toEqual(["11,14,20,255", "255,255,255,255"]);
    // One module of quiet zone: the corner is light.
    expect(Array.from(png.data.subarray(0, 4))).toEqual([255, 255, 255, 255]);
  });

  it("fails for a text too long for any QR code", async () => {
    await expect(qrImage("x".repeat(5000))).rejects.toThrow();
  });
});
