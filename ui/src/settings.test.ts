import { describe, expect, it } from "vitest";
import { defaultSettings, parseSettings } from "./settings";

describe("parseSettings", () => {
  const defaults = defaultSettings();

  it("gives the defaults for absent, unreadable and non-object text", () => {
    const cases: Array<string | null> = [null, "", "{}", '{"theme":"li', "not json", "[]", "null", "42", '"dark"'];
    for (const text of cases) expect(parseSettings(text), String(text)).toEqual(defaults);
  });

  it("defaults are dark, sans, the default relay, no auto re-key, the first sound", () => {
    expect(defaults).toMatchObject({ theme: "dark", font: "sans", autoRekey: false, notifSound: "splat1" });
    expect(typeof defaults.relayUrl).toBe("string");
    expect(defaults.relayUrl).not.toMatch(/^\w+:\/\//);
  });

  it("overlays stored fields one by one", () => {
    expect(parseSettings('{"theme":"light"}')).toEqual({ ...defaults, theme: "light" });
    expect(parseSettings('{"font":"mono","notifSound":"none","autoRekey":true}')).toEqual({
      ...defaults,
      font: "mono",
      notifSound: "none",
      autoRekey: true,
    });
  });

  it("keeps fields it does not know, so a save writes them back", () => {
    const s = parseSettings('{"theme":"light","future":{"a":[1,2]},"zoom":1.25}');
    expect(s.future).toEqual({ a: [1, 2] });
    expect(JSON.parse(JSON.stringify(s))).toEqual({ ...defaults, theme: "light", future: { a: [1, 2] }, zoom: 1.25 });
  });
});

describe("parseSettings with values the page does not know", () => {
  const defaults = defaultSettings();

  it("gives the default theme and font for a stored one outside the known values", () => {
    const cases: Array<{ text: string; theme: string; font: string }> = [
      { text: '{"theme":"blue"}', theme: "dark", font: "sans" },
      { text: '{"theme":"LIGHT","font":"serif"}', theme: "dark", font: "sans" },
      { text: '{"theme":null,"font":3}', theme: "dark", font: "sans" },
      { text: '{"theme":["light"],"font":{"v":"mono"}}', theme: "dark", font: "sans" },
      { text: '{"theme":"light","font":"Mono"}', theme: "light", font: "sans" },
      { text: '{"theme":"blue","font":"mono"}', theme: "dark", font: "mono" },
    ];
    for (const c of cases) {
      const s = parseSettings(c.text);
      expect([s.theme, s.font], c.text).toEqual([c.theme, c.font]);
    }
  });

  it("keeps the other fields as stored beside an unknown theme", () => {
    expect(parseSettings('{"theme":"sepia","notifSound":"splat9","relayUrl":"r.example","x":1}')).toEqual({
      ...defaults,
      notifSound: "splat9",
      relayUrl: "r.example",
      x: 1,
    });
  });
});
