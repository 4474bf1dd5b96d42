// Start-up and routes; filled in by the server's own work.
int main() {
    return 0;
}
