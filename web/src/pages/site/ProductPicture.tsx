// A picture of the product for the website's pages of text: the overlay during a call, drawn in
// the app's own parts (the other side's line and a card with its suggested answer). It is one
// picture to assistive technology, named by what it shows.

export function ProductPicture() {
  return (
    <figure
      className="product-picture"
      role="img"
      aria-label="The Olvarn overlay in a call: the other side asks what the team plan costs, and a card suggests the answer."
    >
      <div className="product-picture__bar" aria-hidden="true">
        <img src="/brand/app-icon.png" alt="" width={20} height={20} />
        Olvarn
      </div>
      <p className="product-picture__line" aria-hidden="true">
        “What does the team plan cost?”
      </p>
      <div className="product-picture__card" aria-hidden="true">
        <span className="product-picture__label">Suggested answer</span>
        <p>The team plan is billed per seat each month; I can send you the prices for your team size.</p>
      </div>
    </figure>
  );
}
