// A stand-in for the page's main script: renders a card into #root, and loads the second
// module on demand the way the page loads the shell's script interface.
const root = document.getElementById("root");
const card = document.createElement("main");
card.className = "card";
const heading = document.createElement("h1");
heading.textContent = "Zelkora";
const line = document.createElement("p");
line.className = "muted";
line.textContent = "The page of this build is a stand-in: build ui/ to embed the real one. ✓";
card.append(heading, line);
root.append(card);
window.zelkFixtureLoaded = import("/assets/core-Fx7Test3.js").then((m) => m.ready());
