// The FPGA UART channels (0..13), one per chain channel: send, receive, flush, baud.
#pragma once

#include <cstdint>

constexpr int kUartChannels = 14;
constexpr int kUartRetries = 21;    // space and clear polls
constexpr int kUartBusyReads = 22;  // send-ready polls

int uart_init();
void uart_uninit();

// len when sent, 0 when not (bad channel, no room after 21 polls, busy after 22 reads).
int uart_send(int channel, const uint8_t* data, int len);
// Bytes read, at most max.
int uart_receive(int channel, uint8_t* buf, int max);
int uart_get_readable_byte_num(int channel);

int uart_set_config(int channel, int type, const uint32_t* value);
int uart_get_config(int channel, int type, uint32_t* value, int* size);
int high_speed_uart_set_config(int channel, int type, const uint32_t* value);
int high_speed_uart_get_config(int channel, int type, uint32_t* value, int* size);

int clear_uart_rx_fifo(int channel);
int uart_flush(int channel);
int uart_flush_rx(int channel);
int uart_flush_tx(int channel);

// Used only inside the UART layer; declared for its tests.
int get_send_address_info(int channel, int* shift, int* space_reg, int* ready_reg, int* data_reg);
int get_read_address_info(int channel, int* request_reg, int* data_reg);
int check_how_many_uart_data_in_fpga(int channel);
int read_uart_data_in_fpga(int channel, uint8_t* buf, int n);
int clear_uart_tx_fifo(int channel);
