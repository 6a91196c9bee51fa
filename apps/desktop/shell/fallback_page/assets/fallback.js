// Shown while the page has not been built: proves the window, the asset
// server and the command bridge work.
const root = document.getElementById("root");
root.textContent = "Plexa";
