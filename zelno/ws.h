// The page's WebSocket /ws: notices of the escort of the page's terminal,
// addressed to its window, reach the page as {"title": ...} messages.
#pragma once

namespace zelno {

// Registers /ws on the web server's route table. Done at start-up, before
// the server runs.
void handleWebSocket();

}  // namespace zelno
