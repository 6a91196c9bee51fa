// The update banner and the sidebar's version line belong to the updater; until
// it lands both draw nothing, and the root and sidebar already hold their places.

export function UpdateBanner() {
  return null;
}

export function VersionLine() {
  return null;
}
