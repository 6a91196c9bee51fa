// The cloud account section of the connections page comes with the cloud
// account work; the page keeps its place at the end of the list.
export function CloudSection() {
  return null;
}
