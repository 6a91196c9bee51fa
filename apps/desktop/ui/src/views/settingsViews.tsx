// The routing page comes later; until then its view shows only its title.

export function RoutingView() {
  return (
    <div className="page-scroll">
      <div className="page-column">
        <h1 className="page-title">Routing</h1>
      </div>
    </div>
  );
}
