// orvalis: the server and its own command-line client.

#include "cmd/app/app.h"

int main(int argc, char** argv) { return orvalis::app::Main(argc, argv); }
